#' Read an XML table dump in chunks
#'
#' Reads a dump as [read_xml_tables()] does, but hands its tables to
#' `callback` a chunk of rows at a time instead of returning them, so that a
#' dump whose tables do not fit in memory can be processed, or loaded into a
#' database ([write_xml_tables()]). The memory a read takes is bounded by
#' the chunks and the windows it reads, whatever the size of the file.
#'
#' The file is read twice. A first pass, as [list_xml_tables()] makes it,
#' learns every table's columns and rows, and, with `types = "guess"` (for
#' any column), guesses each guessed column's type over all of its values,
#' as [read_xml_tables()] does; it keeps no values. The chunks are read in
#' the second pass, every chunk of a table with all of that table's
#' columns, in the order of the full read, each with the one type the full
#' read gives it, whichever part of the file shows the value that decides
#' it. A file whose text fits in one part (64 MB) is read once instead,
#' whole, and its chunks are cut from that read: the same chunks, in the
#' same order, with the same warnings and errors as two passes give. (Of a
#' compressed file only the read finds its text's size: one whose text
#' holds more is read in two passes once that is found.)
#'
#' A table's chunk is handed over as soon as it holds `chunk_rows` rows, and
#' its last rows at the end of the file, so chunks of different tables
#' interleave as they fill. Binding a table's chunks in order (for example
#' with `rbind()`) gives that table of [read_xml_tables()], `identical()`:
#' the levels of a factor are, in each chunk, the values of that chunk in
#' order of first appearance. Every chunk of a table has the same names, as
#' `name_repair` makes them, and under `options(quarnex.tibble = TRUE)`
#' every chunk is a tibble.
#'
#' Several files are read as [read_xml_tables()] reads them, as one dump of
#' all their records: the first pass lists every file, and settles the
#' columns and types of all of them; the second reads the files in order.
#' A chunk may hold the last rows of one file and the first of the next,
#' and the chunks of a table bind into the table that `read_xml_tables()`
#' gives of the same files, with the same `id`.
#'
#' `attributes = TRUE` reads the attributes of records as cells in both
#' passes, so that the chunks bind into `read_xml_tables(file, attributes =
#' TRUE)`. What the read could not put in a cell (see [process_xml()]) is
#' told once, at the end of the read, after the last chunk is handed over:
#' one warning of class `"quarnex_warning_unread"` over every part and
#' file, with the counts and first places that [read_xml_tables()] gives.
#' A read that the callback stops tells what it read up to there.
#'
#' @param file The path of a dump: a plain file, one compressed with gzip,
#'   bzip2 or xz, or a `.zip` archive; or several paths, read as one dump.
#'   A connection cannot be read twice, and is refused.
#' @param callback A function of three arguments, `callback(table, chunk,
#'   pos)`: the table's name, a data frame of up to `chunk_rows` of its rows,
#'   and the number of the chunk's first row within its table. It is called
#'   on the calling thread. If it returns `FALSE`, the read stops there; if it
#'   fails, the read ends with its error. A function that cannot take three
#'   arguments (one of two, as readr's chunked readers call, among them)
#'   fails before anything is read; one that takes `...` is taken.
#' @param chunk_rows The number of rows in each chunk but a table's last.
#'   (What readr's chunked readers call `chunk_size`.)
#' @inheritParams read_xml_tables
#'
#' @return `NULL`, invisibly.
#'
#' @section Errors:
#' As [read_xml_tables()], with the same classes; a connection, or a
#' `file` that is not paths, fails with an error of classes
#' `"quarnex_error_argument"` and `"quarnex_error_file"`, as in
#' [write_xml_tables()], and a `callback` that is not a function of three
#' arguments with one of class `"quarnex_error_argument"` whose message
#' shows the form it must have. A malformed document fails in the first
#' pass, before any chunk is handed over; a cell that its column's type
#' cannot read fails when its chunk is read, after the chunks before it were
#' handed over, and the row the error names is counted within its table
#' (of several files, within its file, which the message names first).
#'
#' The file must not change while it is read: one whose size or
#' modification time is not what it was at the first pass, or that holds a
#' table, a column, a row or a value that the first pass did not find,
#' fails with an error of class `"quarnex_error_changed"` that says what
#' changed, as soon as the read finds it (chunks read before then may have
#' been handed over). Of several files, each is held to what the first
#' pass found in it.
#'
#' @seealso [write_xml_tables()] to load a dump into a database.
#' @export
#' @examples
#' path <- system.file("extdata", "sample.xml", package = "quarnex")
#' rows <- integer()
#' read_xml_tables_chunked(path, function(table, chunk, pos) {
#'   rows[table] <<- sum(rows[table], nrow(chunk), na.rm = TRUE)
#' }, chunk_rows = 2)
#' rows
#'
#' # Two dumps as one, with the file of each row: a chunk may span both.
#' copy <- file.path(tempdir(), "copy.xml")
#' invisible(file.copy(path, copy))
#' read_xml_tables_chunked(c(path, copy), function(table, chunk, pos) {
#'   cat("rows", pos, "to", pos + nrow(chunk) - 1, "of", table, "from",
#'       unique(basename(chunk$file)), "\n")
#' }, chunk_rows = 4, id = "file", tables = "site")
#' unlink(copy)
read_xml_tables_chunked <- function(file, callback, chunk_rows = 10000,
                                    entry = NULL, window_bytes = 8 * 1024^2,
                                    threads = NULL, progress = show_progress(),
                                    tables = NULL, missing = c("fill", "na"),
                                    types = "character", id = NULL,
                                    attributes = FALSE, n_max = Inf,
                                    col_select = NULL, na = c("", "NA"),
                                    na_text = FALSE,
                                    type_errors = c("error", "na"),
                                    name_repair = "minimal",
                                    chunk_size = NULL) {
  call <- sys.call()
  if (!is.null(chunk_size)) {
    window_bytes <- renamed_chunk_size(chunk_size, !missing(window_bytes),
                                       call, rows = TRUE)
  }
  check_callback(callback, call)
  check_flag(attributes, "attributes", call)
  if (want_tibbles(call)) {
    given <- callback
    callback <- function(table, chunk, pos) {
      given(table, as_tibble_frame(chunk), pos)
    }
  }
  unread <- read_chunked(file, callback, chunk_rows, entry, window_bytes,
                         threads, progress, tables, missing, types, call,
                         id = id, name_repair = name_repair,
                         attributes = attributes, n_max = n_max,
                         col_select = col_select, na = na, na_text = na_text,
                         type_errors = type_errors)
  warn_unread(unread, call)
  invisible(NULL)
}

# A callback is called with three arguments; one that cannot take them
# would fail only once the first pass is over and its first chunk comes.
check_callback <- function(callback, call) {
  expected <- paste("as in `function(table, chunk, pos)`: the table's name,",
                    "a data frame of its rows, and the number of the first",
                    "of them in its table")
  if (!is.function(callback)) {
    abort(paste("`callback` must be a function of three arguments,", expected),
          call = call)
  }
  # args() gives a primitive's arguments too, or NULL where it cannot.
  usage <- args(callback)
  if (is.null(usage)) return(invisible())
  params <- formals(usage)
  given <- names(params)
  if ("..." %in% given) return(invisible())
  needed <- vapply(seq_along(params), function(j) {
    identical(params[[j]], quote(expr = ))
  }, NA)
  if (length(given) >= 3 && !any(needed[-(1:3)])) return(invisible())
  abort(sprintf(
    "`callback` must take three arguments, %s; it is `function(%s)`%s",
    expected, paste(given, collapse = ", "),
    if (length(given) == 2) " (as readr's chunk callbacks are)" else ""),
    call = call)
}

# `plan`, when the caller has made the first pass already (dump_plan()),
# spares the read its first pass; its `names`, the columns' names of the
# tables to read, where the caller has made them too. Gives the report of
# what the read could not put in a cell, over every part and file, for the
# caller to raise once its work is done.
read_chunked <- function(file, callback, chunk_rows, entry, chunk_size,
                         threads, progress, tables, missing, types, call,
                         plan = NULL, id = NULL, name_repair = "minimal",
                         attributes = FALSE, n_max = Inf, col_select = NULL,
                         na = c("", "NA"), na_text = FALSE,
                         type_errors = "error") {
  check_paths(file, call, twice = TRUE)
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1 ||
      !is.finite(chunk_rows) || chunk_rows < 1 ||
      chunk_rows > .Machine$integer.max || chunk_rows != trunc(chunk_rows)) {
    abort("`chunk_rows` must be a whole number of at least 1", call = call)
  }
  chunk_rows <- as.integer(chunk_rows)
  check_tables(tables, call)
  check_missing(missing, call)
  check_id(id, call)
  check_name_repair(name_repair, call)
  missing_na <- missing[1] == "na"
  check_n_max(n_max, call)
  check_col_select(col_select, call)
  setting <- types_setting(types, enc2utf8, call, na, na_text, type_errors)
  engine <- engine_setting(setting)
  if (!is.null(tables)) tables <- enc2utf8(tables)
  # Both passes stop at the same record, and keep the same columns.
  choices <- list(n_max = n_max_option(n_max, tables),
                  col_select = col_select_option(col_select))
  bounded <- !is.null(choices$n_max)

  if (is.null(plan)) {
    plan <- dump_plan(file, entry, chunk_size, threads, progress, engine,
                      call, attributes, choices, col_select,
                      whole = list(tables = tables, missing_na = missing_na))
  }
  listing <- plan$listing
  present <- listing$table
  if (!is.null(tables)) {
    lacking <- tables[is.na(match(tables, present))]
    lacking <- setdiff(lacking, no_rows_tables(lacking, n_max))
    if (length(lacking)) {
      abort(if (length(file) == 1) {
        lacking_tables(lacking, present,
                       paste("not in", describe_source(file)), "its")
      } else {
        lacking_tables(lacking, present,
                       sprintf("in none of the %d files", length(file)),
                       "their")
      }, "quarnex_error_table", call)
    }
  }
  wanted <- if (is.null(tables)) present else tables
  columns <- listing$columns[match(wanted, present)]
  names(columns) <- wanted
  columns[vapply(columns, is.null, NA)] <- list(character())
  shapes <- lapply(columns, empty_frame)
  order_selected(shapes, col_select, bounded, call)
  warn_unknown_types(known_setting(setting, col_select, bounded), shapes,
                     present, call)
  # Every chunk of a table gets the names its first gets.
  named <- if (is.null(plan$names)) {
    chunk_names(wanted, columns, id, name_repair, call)
  } else {
    plan$names[match(wanted, plan$tables)]
  }
  renamed <- !vapply(seq_along(wanted), function(i) {
    identical(named[[i]], c(id, columns[[i]]))
  }, NA)
  several <- length(file) > 1

  # Tables go by their place in `wanted`: `[[` finds no element named "".
  # A table's rows that do not make a chunk yet, as the frames of the parts
  # they came from, bound once the chunk is full.
  pending <- vector("list", length(wanted))
  held_rows <- integer(length(wanted))
  next_row <- rep(1L, length(wanted))
  stopped <- FALSE
  # Set while the callback runs: its errors are its own, and reach the
  # caller as it raised them.
  in_callback <- FALSE
  hand_over <- function(i, frame) {
    pos <- next_row[i]
    next_row[i] <<- pos + nrow(frame)
    if (renamed[i]) attr(frame, "names") <- named[[i]]
    in_callback <<- TRUE
    go_on <- callback(wanted[i], frame, pos)
    in_callback <<- FALSE
    if (identical(go_on, FALSE)) stopped <<- TRUE
    !stopped
  }
  # Each part's tables have every column of the first pass, in the order
  # of the full read, with the types settled for all the files.
  problems <- NULL
  on_part <- function(read, path) {
    if (!is.null(read$problems)) {
      problems <<- join_problems(problems, read$problems)
    }
    part <- drop_skipped(read$tables, setting)
    at <- match(names(part), wanted)
    for (k in seq_along(part)) {
      i <- at[k]
      frame <- part[[k]]
      if (!is.null(col_select)) {
        frame <- order_chunk(frame, col_select, wanted[i])
      }
      n <- nrow(frame)
      if (!n) next
      if (!is.null(id)) frame <- with_id_column(frame, id, path)
      from <- 1L
      held <- pending[[i]]
      if (!is.null(held)) {
        # The rows held from the parts before are topped up to a chunk.
        need <- chunk_rows - held_rows[i]
        if (n < need) {
          pending[[i]] <<- c(held, list(frame))
          held_rows[i] <<- held_rows[i] + n
          next
        }
        pending[i] <<- list(NULL)
        if (!hand_over(i, frame_rows(c(held, list(frame)), to = need))) {
          return(FALSE)
        }
        from <- need + 1L
      }
      while (n - from + 1L >= chunk_rows) {
        to <- from + chunk_rows - 1L
        if (!hand_over(i, frame_rows(list(frame), from, to))) return(FALSE)
        from <- to + 1L
      }
      if (from <= n) {
        pending[[i]] <<- list(if (from == 1L) frame else
          frame_rows(list(frame), from, n))
        held_rows[i] <<- n - from + 1L
      }
    }
    TRUE
  }
  # The files are read one after the other, each from its share of the
  # first pass, and their rows handed over as one document's would be.
  reports <- vector("list", length(file))
  if (!is.null(plan$read)) {
    # The first pass read the file whole: its tables are the one part,
    # handed over as a second pass would, once the file is found unchanged.
    read <- plan$read
    plan$read <- NULL
    check_unchanged(plan$states[[1]], file, call)
    on_part(read, file)
    check_unchanged(plan$states[[1]], file, call)
    reports[1] <- list(read$unread)
    file <- character()
  }
  for (f in seq_along(file)) {
    path <- file[f]
    state <- plan$states[[f]]
    check_unchanged(state, path, call)
    file_choices <- choices
    if (bounded && several) {
      # The bound carries over the files: each gives the rows the first
      # pass found it gives, and a file after the stop is not read.
      seed <- plan$seeds[[f]]
      gives <- seed$rows > 0
      asked <- seed$tables[gives]
      if (!is.null(tables)) asked <- intersect(asked, tables)
      if (!length(asked)) next
      file_choices$n_max <- list(others = 0, names = seed$tables,
                                 bounds = as.double(seed$rows),
                                 asked = asked)
    }
    typed <- if (!is.null(engine)) typed_options(engine, call)
    if (!is.null(typed)) {
      # A value that its type cannot read may be one the file did not hold
      # at the first pass.
      typed$type_error <- local({
        type_error <- typed$type_error
        function(message) {
          check_unchanged(state, path, call)
          type_error(message)
        }
      })
    }
    changed <- function(message) {
      abort(sprintf("%s changed while it was read: %s", describe_source(path),
                    message), "quarnex_error_changed", call)
    }
    out <- withCallingHandlers(
      read_dump(path, entry, chunk_size, threads, progress, tables = tables,
                missing_na = missing_na, listing = FALSE, call = call,
                typed = typed,
                parts = list(on_part = function(part) on_part(part, path),
                             part_bytes = part_bytes(),
                             seed = plan$seeds[[f]], changed = changed,
                             rows_in = if (several) describe_source(path)),
                attributes = attributes, choices = file_choices),
      # A document cut short or rewritten where the read had come to.
      "rapidxml::parse_error" = function(e) check_unchanged(state, path, call),
      # Of several files, an error of the read names its file, as in
      # read_xml_tables().
      quarnex_error = function(e) {
        if (several && !in_callback &&
            !grepl(describe_source(path), conditionMessage(e), fixed = TRUE)) {
          e$message <- paste0(describe_source(path), ": ", e$message)
          stop(e)
        }
      }
    )
    check_unchanged(state, path, call)
    reports[f] <- list(out$unread)
    if (stopped) break
  }
  if (!stopped) {
    for (i in seq_along(wanted)) {
      held <- pending[[i]]
      if (!is.null(held) && !hand_over(i, frame_rows(held))) {
        break
      }
    }
  }
  warn_problems(problems, call)
  join_unread(reports)
}

# The columns' names of each table's chunks: the `id` column first, then
# the first pass's columns, as `name_repair` makes them. An `id` that a
# table has already fails before anything is read.
chunk_names <- function(wanted, columns, id, name_repair, call) {
  lapply(seq_along(wanted), function(i) {
    if (!is.null(id) && id %in% columns[[i]]) {
      abort(sprintf(
        "`id` is \"%s\", and table '%s' has a column of that name already",
        id, wanted[i]), "quarnex_error_id", call)
    }
    names <- c(id, columns[[i]])
    if (identical(name_repair, "minimal")) names else
      repair_names(names, wanted[i], name_repair, call)
  })
}

with_id_column <- function(frame, id, path) {
  kept <- attributes(frame)
  x <- c(list(rep.int(path, nrow(frame))), unclass(frame))
  kept$names <- c(id, names(frame))
  attributes(x) <- kept
  x
}

# The bytes of text behind each part of a read in parts: its tables and the
# engine's working copy of their cells are what the read holds at most.
part_bytes <- function() {
  getOption("quarnex.test_part_bytes", 64 * 1024^2)
}

# The first pass of a read in parts: the listing, as list_xml_tables()
# gives it; for each file, the seed that the engine starts each of its parts
# from (every table and column of all the files, the guessed columns
# settled over all their values, and that file's rows), and its size and
# modification time before the pass.
#
# `whole`, the `tables` and `missing_na` of the read that follows: a file
# whose text fits in one part is then read whole instead, and the plan's
# `read` is that one part, its `listing` what the read's catalogue found.
dump_plan <- function(file, entry, chunk_size, threads, progress, setting,
                      call, attributes = FALSE, choices = NULL,
                      col_select = NULL, whole = NULL) {
  states <- lapply(file, file_state)
  typed <- if (!is.null(setting)) typed_options(setting, call)
  read <- if (!is.null(whole) && length(file) == 1L) {
    read_one_part(file, states[[1]], entry, chunk_size, threads, progress,
                  typed, call, attributes, choices, whole)
  }
  if (!is.null(read)) {
    listing <- read$listing
    read$listing <- NULL
    seeds <- list(NULL)
  } else if (length(file) == 1L) {
    out <- read_dump(file, entry, chunk_size, threads, progress,
                     tables = NULL, missing_na = FALSE, listing = TRUE,
                     call = call, typed = typed, parts = list(seed = TRUE),
                     attributes = attributes, choices = choices)
    listing <- out$listing
    seeds <- list(out$seed)
  } else {
    out <- read_each_file(file, entry, chunk_size, threads, progress,
                          tables = NULL, missing_na = FALSE, listing = TRUE,
                          call = call, typed = typed,
                          parts = list(seed = TRUE), attributes = attributes,
                          choices = choices)
    seed <- out$seed
    # The rows of each table once each file was read, of the tables found by
    # then.
    n <- length(seed$tables)
    before <- integer(n)
    seeds <- lapply(out$rows, function(rows) {
      after <- c(rows, integer(n - length(rows)))
      seed$rows <- after - before
      before <<- after
      seed
    })
    listing <- out$listing
  }
  # The columns in the order the chunks give them.
  for (i in seq_len(nrow(listing))) {
    order <- selected_order(listing$columns[[i]], col_select,
                            listing$table[i])
    if (!is.null(order)) listing$columns[[i]] <- listing$columns[[i]][order]
  }
  list(listing = listing, seeds = seeds, states = states, read = read)
}

# A file whose text is at most a part read as a read in parts would read
# that part, in one pass: NULL where the text holds more than one part,
# and where the read fails, so that the read in passes gives its error as
# it always has. A plain file larger than a part is not tried; of a
# compressed one only the read tells.
read_one_part <- function(file, state, entry, chunk_size, threads, progress,
                          typed, call, attributes, choices, whole) {
  bytes <- part_bytes()
  if (!isTRUE(state$size <= bytes)) return(NULL)
  tables <- whole$tables
  read <- tryCatch(
    read_dump(file, entry, chunk_size, threads, progress, tables = tables,
              missing_na = isTRUE(whole$missing_na), listing = FALSE,
              call = call, typed = typed,
              parts = list(part_bytes = bytes, one_part = TRUE),
              attributes = attributes, choices = choices),
    error = function(e) NULL)
  if (is.null(read$listing)) return(NULL)
  check_unchanged(state, file, call)
  read
}

file_state <- function(file) {
  info <- file.info(path.expand(file), extra_cols = FALSE)
  list(size = info$size, mtime = as.numeric(info$mtime))
}

# Fails where the file is no longer the one the first pass read.
check_unchanged <- function(state, file, call) {
  now <- file_state(file)
  what <- if (is.na(now$size)) {
    "it is no longer there"
  } else if (!identical(now$size, state$size)) {
    sprintf("its size went from %.0f to %.0f bytes", state$size, now$size)
  } else if (!identical(now$mtime, state$mtime)) {
    "it was modified after the first pass"
  }
  if (!is.null(what)) {
    abort(sprintf(
      "%s changed while it was read in passes: %s; read it again once it no longer changes",
      describe_source(file), what), "quarnex_error_changed", call)
  }
}

empty_frame <- function(names) {
  structure(rep(list(logical()), length(names)), names = names,
            row.names = integer(), class = "data.frame")
}

# One chunk of the frames of a table's parts: every row of each but the
# last, and of the last rows `from` to `to` (all of its rows, by default).
frame_rows <- function(frames, from = 1L, to = NULL) {
  last <- length(frames)
  ends <- vapply(frames, nrow, 0L)
  if (!is.null(to)) ends[last] <- to
  starts <- rep.int(1L, last)
  starts[last] <- from
  .Call(quarnex_frame_rows, frames, starts, as.integer(ends))
}
