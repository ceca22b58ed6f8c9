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
#' it.
#'
#' A table's chunk is handed over as soon as it holds `chunk_rows` rows, and
#' its last rows at the end of the file, so chunks of different tables
#' interleave as they fill. Binding a table's chunks in order (for example
#' with `rbind()`) gives that table of [read_xml_tables()], `identical()`:
#' the levels of a factor are, in each chunk, the values of that chunk in
#' order of first appearance.
#'
#' @param file The path of a dump: a plain file, one compressed with gzip,
#'   bzip2 or xz, or a `.zip` archive. A connection cannot be read twice, and
#'   is refused.
#' @param callback A function of three arguments, `callback(table, chunk,
#'   pos)`: the table's name, a data frame of up to `chunk_rows` of its rows,
#'   and the number of the chunk's first row within its table. It is called
#'   on the calling thread. If it returns `FALSE`, the read stops there; if it
#'   fails, the read ends with its error.
#' @param chunk_rows The number of rows in each chunk but a table's last.
#' @inheritParams read_xml_tables
#'
#' @return `NULL`, invisibly.
#'
#' @section Errors:
#' As [read_xml_tables()], with the same classes; a connection, or a
#' `file` that is not one path, fails with an error of class
#' `"quarnex_error_file"`. A malformed document fails in the first pass,
#' before any chunk is handed over; a cell that its column's type cannot
#' read fails when its chunk is read, after the chunks before it were handed
#' over, and the row the error names is counted within its table.
#'
#' The file must not change while it is read: one whose size or
#' modification time is not what it was at the first pass, or that holds a
#' table, a column, a row or a value that the first pass did not find,
#' fails with an error of class `"quarnex_error_changed"` that says what
#' changed, as soon as the read finds it (chunks read before then may have
#' been handed over).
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
read_xml_tables_chunked <- function(file, callback, chunk_rows = 10000,
                                    entry = NULL, chunk_size = 8 * 1024^2,
                                    threads = NULL, progress = show_progress(),
                                    tables = NULL, missing = c("fill", "na"),
                                    types = "character", n_max = Inf,
                                    col_select = NULL) {
  read_chunked(file, callback, chunk_rows, entry, chunk_size, threads,
               progress, tables, missing, types, sys.call(), n_max = n_max,
               col_select = col_select)
}

# `plan`, when the caller has made the first pass already (dump_plan()),
# spares the read its first pass.
read_chunked <- function(file, callback, chunk_rows, entry, chunk_size,
                         threads, progress, tables, missing, types, call,
                         plan = NULL, n_max = Inf, col_select = NULL) {
  if (inherits(file, "connection")) {
    abort("`file` must be a path: a connection cannot be read twice",
          "quarnex_error_file", call)
  }
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    abort(if (is.character(file) && !length(file)) {
      "`file` is character(0): give the path of one dump"
    } else {
      "`file` must be the path of one dump"
    }, "quarnex_error_file", call)
  }
  if (!is.function(callback)) {
    abort("`callback` must be a function", call = call)
  }
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1 ||
      !is.finite(chunk_rows) || chunk_rows < 1 ||
      chunk_rows > .Machine$integer.max || chunk_rows != trunc(chunk_rows)) {
    abort("`chunk_rows` must be a whole number of at least 1", call = call)
  }
  chunk_rows <- as.integer(chunk_rows)
  check_tables(tables, call)
  check_missing(missing, call)
  missing_na <- missing[1] == "na"
  check_n_max(n_max, call)
  check_col_select(col_select, call)
  setting <- types_setting(types, enc2utf8, call)
  if (!is.null(tables)) tables <- enc2utf8(tables)
  # Both passes stop at the same record, and keep the same columns.
  choices <- list(n_max = n_max_option(n_max, tables),
                  col_select = col_select_option(col_select))
  bounded <- !is.null(choices$n_max)

  if (is.null(plan)) {
    plan <- dump_plan(file, entry, chunk_size, threads, progress, setting,
                      call, choices, col_select)
  }
  listing <- plan$listing
  present <- listing$table
  if (!is.null(tables)) {
    lacking <- tables[is.na(match(tables, present))]
    lacking <- setdiff(lacking, no_rows_tables(lacking, n_max))
    if (length(lacking)) {
      abort(lacking_tables(lacking, present,
                           paste("not in", describe_source(file)), "its"),
            "quarnex_error_table", call)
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
  check_unchanged(plan, file, call)

  # Tables go by their place in `wanted`: `[[` finds no element named "".
  pending <- vector("list", length(wanted))
  next_row <- rep(1L, length(wanted))
  stopped <- FALSE
  hand_over <- function(i, frame) {
    pos <- next_row[i]
    next_row[i] <<- pos + nrow(frame)
    if (identical(callback(wanted[i], frame, pos), FALSE)) stopped <<- TRUE
    !stopped
  }
  # Each part's tables have every column of the first pass, in the order
  # of the full read, with the types settled for the whole dump.
  on_part <- function(part) {
    if (!is.null(tables)) part <- part[[1]]
    at <- match(names(part), wanted)
    for (k in seq_along(part)) {
      i <- at[k]
      frame <- part[[k]]
      if (!is.null(col_select)) {
        frame <- order_chunk(frame, col_select, wanted[i])
      }
      n <- nrow(frame)
      if (!n) next
      from <- 1L
      held <- pending[[i]]
      if (!is.null(held)) {
        # The rows held from the parts before are topped up to a chunk.
        need <- chunk_rows - nrow(held)
        if (n < need) {
          pending[i] <<- list(bind_frames(list(held, frame)))
          next
        }
        pending[i] <<- list(NULL)
        chunk <- bind_frames(list(held, slice_frame(frame, 1L, need, FALSE)))
        if (!hand_over(i, relevel_frame(chunk))) return(FALSE)
        from <- need + 1L
      }
      while (n - from + 1L >= chunk_rows) {
        to <- from + chunk_rows - 1L
        if (!hand_over(i, if (from == 1L && to == n) relevel_frame(frame) else
          slice_frame(frame, from, to))) {
          return(FALSE)
        }
        from <- to + 1L
      }
      if (from <= n) {
        pending[i] <<- list(if (from == 1L) frame else
          slice_frame(frame, from, n, FALSE))
      }
    }
    TRUE
  }
  typed <- if (!is.null(setting)) typed_options(setting, call)
  if (!is.null(typed)) {
    # A value that its type cannot read may be one the file did not hold
    # at the first pass.
    type_error <- typed$type_error
    typed$type_error <- function(message) {
      check_unchanged(plan, file, call)
      type_error(message)
    }
  }
  changed <- function(message) {
    abort(sprintf("%s changed while it was read: %s", describe_source(file),
                  message), "quarnex_error_changed", call)
  }
  withCallingHandlers(
    read_dump(file, entry, chunk_size, threads, progress, tables = tables,
              missing_na = missing_na, listing = FALSE, call = call,
              typed = typed,
              parts = list(on_part = on_part, part_bytes = part_bytes(),
                           seed = plan$seed, changed = changed),
              choices = choices),
    # A document cut short or rewritten where the read had come to.
    "rapidxml::parse_error" = function(e) check_unchanged(plan, file, call)
  )
  check_unchanged(plan, file, call)
  if (!stopped) {
    for (i in seq_along(wanted)) {
      held <- pending[[i]]
      if (!is.null(held) && !hand_over(i, relevel_frame(held))) {
        break
      }
    }
  }
  invisible(NULL)
}

# The bytes of text behind each part of a read in parts: its tables and the
# engine's working copy of their cells are what the read holds at most.
part_bytes <- function() {
  getOption("quarnex.test_part_bytes", 64 * 1024^2)
}

# The first pass of a read in parts: the listing, as list_xml_tables()
# gives it; the seed that the engine starts each part from, its guessed
# columns settled over every value of the dump; and the file's size and
# modification time before the pass.
dump_plan <- function(file, entry, chunk_size, threads, progress, setting,
                      call, choices = NULL, col_select = NULL) {
  state <- file_state(file)
  out <- read_dump(file, entry, chunk_size, threads, progress, tables = NULL,
                   missing_na = FALSE, listing = TRUE, call = call,
                   typed = if (!is.null(setting)) typed_options(setting, call),
                   parts = list(seed = TRUE), choices = choices)
  listing <- out[[1]]
  # The columns in the order the chunks give them.
  for (i in seq_len(nrow(listing))) {
    order <- selected_order(listing$columns[[i]], col_select,
                            listing$table[i])
    if (!is.null(order)) listing$columns[[i]] <- listing$columns[[i]][order]
  }
  list(listing = listing, seed = out[[2]], state = state)
}

file_state <- function(file) {
  info <- file.info(path.expand(file), extra_cols = FALSE)
  list(size = info$size, mtime = as.numeric(info$mtime))
}

# Fails where the file is no longer the one the first pass read.
check_unchanged <- function(plan, file, call) {
  now <- file_state(file)
  before <- plan$state
  what <- if (is.na(now$size)) {
    "it is no longer there"
  } else if (!identical(now$size, before$size)) {
    sprintf("its size went from %.0f to %.0f bytes", before$size, now$size)
  } else if (!identical(now$mtime, before$mtime)) {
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

# Frames of the same columns, one after the other; factors' levels are
# joined, and set right when a chunk is cut.
bind_frames <- function(frames) {
  first <- frames[[1]]
  out <- lapply(seq_along(first), function(j) {
    unlist(lapply(frames, `[[`, j), use.names = FALSE)
  })
  structure(out, names = names(first),
            row.names = c(NA_integer_, -sum(vapply(frames, nrow, 0L))),
            class = "data.frame")
}

# Rows `from` to `to` of a frame. A chunk's factors have the levels of its
# own values, in order of first appearance, so that binding the chunks
# gives the levels of the whole table in that order.
slice_frame <- function(frame, from, to, relevel = TRUE) {
  rows <- from:to
  out <- lapply(frame, function(x) {
    x <- x[rows]
    if (relevel && is.factor(x)) first_levels(x) else x
  })
  structure(out, names = names(frame),
            row.names = c(NA_integer_, -length(rows)), class = "data.frame")
}

relevel_frame <- function(frame) {
  factors <- which(vapply(frame, is.factor, TRUE, USE.NAMES = FALSE))
  if (!length(factors)) return(frame)
  kept <- attributes(frame)
  x <- unclass(frame)
  for (j in factors) x[[j]] <- first_levels(x[[j]])
  attributes(x) <- kept
  x
}

first_levels <- function(x) {
  codes <- as.vector(unclass(x))
  used <- unique(codes[!is.na(codes)])
  structure(match(codes, used), levels = levels(x)[used], class = "factor")
}
