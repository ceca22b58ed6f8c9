# Several dumps read as one. The engine reads the files one after the
# other into one catalogue and one set of dictionaries, as the records of
# one document holding every file's records in file order, with its threads
# kept across the files; each file is opened only when the one before is
# read.

# Refuses what cannot be read alongside other files, before any is read.
check_files <- function(file, call) {
  if (inherits(file, "connection") ||
      (is.list(file) && any(vapply(file, inherits, NA, "connection")))) {
    abort(paste(if (inherits(file, "connection")) {
      "`id` names each row's file, and a connection has no name to give:"
    } else {
      "several dumps are read from their paths, and a connection is none:"
    }, "read a connection alone"), call = call)
  }
  check_paths(file, call)
  # Every file is checked before the first is read, so that one missing at
  # the end is not found only after a long read, nor hides a fault in a
  # file before it.
  for (i in seq_along(file)) {
    why <- unreadable_file(file[i], once = "read it alone")
    if (!is.null(why)) {
      abort(if (length(file) > 1) {
        sprintf("%s (file %d of %d)", why, i, length(file))
      } else {
        why
      }, "quarnex_error_file", call)
    }
  }
}

# A `file` of paths, one or several. A reader that reads its dump twice
# (`twice`) takes no connection: its errors are also of the class of a file
# that cannot be read.
check_paths <- function(file, call, twice = FALSE) {
  class <- c("quarnex_error_argument", if (twice) "quarnex_error_file")
  if (twice && (inherits(file, "connection") || (is.list(file) &&
      any(vapply(file, inherits, NA, "connection"))))) {
    abort("`file` must be a path: a connection cannot be read twice", class,
          call)
  }
  if (!is.character(file)) {
    abort(paste0("`file` must be paths (a character vector)",
                 if (!twice) " or a connection"), class, call)
  }
  if (!length(file)) {
    abort("`file` is character(0): give the path of a dump, or several paths",
          class, call)
  }
  if (anyNA(file)) {
    abort(sprintf("`file` holds NA (at position %d), which names no file",
                  which(is.na(file))[1]), class, call)
  }
  if (twice) {
    for (path in file) {
      if (names_stream(path.expand(path))) {
        abort(sprintf(paste("'%s' is a pipe or a device, whose bytes can be",
                            "read only once, and this reader reads its dump",
                            "twice: read it with read_xml_tables()"), path),
              "quarnex_error_file", call)
      }
    }
  }
}

check_id <- function(id, call) {
  if (!is.null(id) && (!is.character(id) || length(id) != 1 || is.na(id) ||
                         !nzchar(id))) {
    abort("`id` must be NULL or a column name (a single non-empty string)",
          call = call)
  }
}

# The engine's read of several files: its named result as for one, with
# each table's rows after each file (in the order the tables came) as
# `rows`. An error names the file it was found in, unless it names a file
# already, and keeps its classes, so that handlers tell the failures apart
# as for a single file. A listing with `parts = list(seed = TRUE)` gives
# the seed of a read in parts too, as for one file.
read_each_file <- function(file, entry, chunk_size, threads, progress,
                           tables, missing_na, listing, call, typed = NULL,
                           parts = NULL, attributes = FALSE, choices = NULL) {
  check_files(file, call)
  check_entry(entry, call)
  check_chunk_size(chunk_size, call)
  check_threads(threads, call)
  check_flag(progress, "progress", call)
  chunk_size <- as.integer(chunk_size)
  k <- 1L
  con <- NULL
  on.exit(if (!is.null(con)) close(con), add = TRUE)
  named <- describe_source(file)
  # The engine opens the next file before it reports an error of the one
  # before, so an error's file is the one it names.
  cut_short <- vector("list", length(file))
  # Each file's reads are watched, as a single file's are (dump_fields()).
  watches <- vector("list", length(file))
  watch <- function(e) for (w in watches) if (!is.null(w)) w(e)
  in_file <- function(code) {
    tryCatch(withCallingHandlers(code, error = watch, warning = watch),
             error = function(e) {
      at <- which(startsWith(conditionMessage(e), paste0(named, ": ")))[1]
      if (inherits(e, "quarnex_error_parse") && !is.na(at) &&
          !is.null(cut_short[[at]])) {
        e <- truncated_error(e, cut_short[[at]], file[at], call)
      }
      message <- conditionMessage(e)
      if (!any(vapply(named, grepl, NA, message, fixed = TRUE))) {
        e$message <- sprintf("%s: %s", named[k], message)
      }
      stop(e)
    })
  }
  in_file({
    first <- dump_fields(file[1], entry, chunk_size, call)
    cut_short[1] <- list(first$cut_short)
    watches[1] <- list(first$watch)
    con <- first$con
    bytes <- vapply(file, function(path) {
      size <- file.size(path)
      if (is.na(size) || grepl("\\.(gz|bz2|xz|zip)$", path)) NA_real_ else
        size
    }, 0, USE.NAMES = FALSE)
    next_file <- function() {
      if (!is.null(con)) close(con)
      con <<- NULL
      if (k >= length(file)) return(NULL)
      k <<- k + 1L
      dump <- dump_fields(file[k], entry, chunk_size, call)
      cut_short[k] <<- list(dump$cut_short)
      watches[k] <<- list(dump$watch)
      con <<- dump$con
      dump$fields
    }
    bar <- if (progress) progress_bar(file[1], sum(bytes))
    fields <- first$fields
    .Call(quarnex_read_xml, fields$read, fields$on_error, c(list(
      threads = threads, tables = tables, na = missing_na, listing = listing,
      progress = bar, next_file = next_file, file_names = named,
      total_size = sum(bytes), attributes = attributes
    ), fields, typed, parts, choices))
  })
}

read_files <- function(file, id, entry, chunk_size, threads, progress,
                       tables, missing_na, types, setting, call,
                       attributes = FALSE, n_max = Inf, col_select = NULL,
                       choices = NULL, shape = identity) {
  check_id(id, call)
  wanted <- if (!is.null(tables)) enc2utf8(tables)
  out <- read_each_file(file, entry, chunk_size, threads, progress, wanted,
                        missing_na, listing = FALSE, call = call,
                        typed = if (!is.null(engine_setting(setting))) {
                          typed_options(setting, call)
                        }, attributes = attributes, choices = choices)
  unread <- out$unread
  problems <- out$problems
  bounded <- !is.null(choices$n_max)
  rows <- out$rows
  result <- out$tables
  if (is.null(wanted)) {
    present <- names(result)
  } else {
    present <- out$present
    lacking <- tables[is.na(match(wanted, present))]
    empty <- no_rows_tables(lacking, n_max)
    lacking <- setdiff(lacking, empty)
    if (length(lacking)) {
      abort(lacking_tables(lacking, present,
                           sprintf("in none of the %d files", length(file)),
                           "their"), "quarnex_error_table", call)
    }
    result <- result[match(wanted, names(result))]
    if (length(empty)) {
      at <- match(empty, tables)
      result[at] <- list(empty_table())
      names(result)[at] <- enc2utf8(empty)
    }
  }
  result <- order_selected(result, col_select, bounded, call)
  if (!is.null(id)) {
    for (i in seq_along(result)) {
      result[[i]] <- with_file_column(result[[i]], id, names(result)[i],
                                      match(names(result)[i], present), rows,
                                      file, call)
    }
  }
  warn_unknown_types(known_setting(setting, col_select, bounded), result,
                     present, call)
  result <- shape(drop_skipped(result, setting))
  warn_unread(unread, call)
  warn_problems(problems, call)
  result
}

# The table with a first column `id` that holds each row's file: the rows
# of table `t` (of the catalogue) each file added.
with_file_column <- function(frame, id, table, t, rows, file, call) {
  if (id %in% names(frame)) {
    abort(sprintf(
      "`id` is \"%s\", and table '%s' has a column of that name already",
      id, table), "quarnex_error_id", call)
  }
  after <- vapply(rows, function(r) if (length(r) >= t) r[t] else 0L, 0L)
  kept <- attributes(frame)
  # A read that stopped at its first rows read none of the files after.
  x <- c(list(rep.int(file[seq_along(after)], diff(c(0L, after)))),
         unclass(frame))
  kept$names <- c(id, names(frame))
  attributes(x) <- kept
  x
}

list_files <- function(file, entry, chunk_size, threads, progress, call,
                       attributes = FALSE) {
  out <- read_each_file(file, entry, chunk_size, threads, progress,
                        tables = NULL, missing_na = FALSE, listing = TRUE,
                        call = call, attributes = attributes)
  warn_unread(out$unread, call)
  out$listing
}
