#' Read an XML table dump in chunks
#'
#' Reads a dump as [read_xml_tables()] does, but hands its tables to
#' `callback` a chunk of rows at a time instead of returning them, so that a
#' dump whose tables do not fit in memory can be processed, or loaded into a
#' database ([write_xml_tables()]). The memory a read takes is bounded by
#' the chunks and the windows it reads, whatever the size of the file.
#'
#' A first pass over the file, as [list_xml_tables()] makes it, learns every
#' table's columns, so that every chunk of a table has all of that table's
#' columns, in the order of the full read, each with one type for all the
#' chunks. With `types = "guess"` (for any column) a second pass guesses the
#' types over all of a column's values, as [read_xml_tables()] does; the
#' file is then read three times. The chunks are read in the last pass.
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
                                    types = "character") {
  read_chunked(file, callback, chunk_rows, entry, chunk_size, threads,
               progress, tables, missing, types, sys.call())
}

# `listing`, when the caller has listed the file already, spares the read
# its first pass.
read_chunked <- function(file, callback, chunk_rows, entry, chunk_size,
                         threads, progress, tables, missing, types, call,
                         listing = NULL) {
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
  setting <- types_setting(types, enc2utf8, call)
  if (!is.null(tables)) tables <- enc2utf8(tables)

  if (is.null(listing)) {
    listing <- read_dump(file, entry, chunk_size, threads, progress,
                         tables = NULL, missing_na = FALSE, listing = TRUE,
                         call = call)
  }
  present <- listing$table
  if (!is.null(tables)) {
    lacking <- tables[is.na(match(tables, present))]
    if (length(lacking)) {
      abort(lacking_tables(lacking, present,
                           paste("not in", describe_source(file)), "its"),
            "quarnex_error_table", call)
    }
  }
  wanted <- if (is.null(tables)) present else tables
  columns <- listing$columns[match(wanted, present)]
  names(columns) <- wanted
  warn_unknown_types(setting, lapply(columns, empty_frame), present, call)

  read_parts <- function(setting, on_part) {
    read_dump(file, entry, chunk_size, threads, progress, tables = tables,
              missing_na = missing_na, listing = FALSE, call = call,
              typed = if (!is.null(setting)) typed_options(setting, call),
              parts = list(on_part = function(part) {
                on_part(if (is.null(tables)) part else part[[1]])
              }, part_bytes = part_bytes()))
  }
  plan <- column_plan(setting, columns)
  if (any(unlist(lapply(plan, `[[`, "guess")))) {
    plan <- settle_guesses(plan, read_parts)
    setting <- plan_setting(plan, setting)
  }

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
  read_parts(setting, function(part) {
    at <- match(names(part), wanted)
    for (k in seq_along(part)) {
      i <- at[k]
      frame <- fit_part(part[[k]], plan[[i]], missing_na)
      n <- nrow(frame)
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
  })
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

empty_frame <- function(names) {
  structure(rep(list(logical()), length(names)), names = names,
            row.names = integer(), class = "data.frame")
}

# Each column of every table, as the full read makes it: `key` tells
# columns of one name apart by their rank among them, `type` is what the
# column holds ("id" for today's integer `_id` columns), and `guess` marks
# the columns whose type is still to be guessed.
column_plan <- function(setting, columns) {
  plan <- Map(function(table, names) {
    rank <- name_ranks(names)
    type <- vapply(names, function(column) {
      named <- setting$types[setting$tables == table &
                               setting$columns == column]
      if (length(named)) return(named[1])
      if (grepl("_id$", column)) return("id")
      if (is.null(setting)) "character" else setting$default
    }, "", USE.NAMES = FALSE)
    guess <- type == "guess"
    # A later column of a name is one the read leaves empty: guessed, it is
    # always logical.
    type[guess & rank > 1] <- "logical"
    guess[rank > 1] <- FALSE
    list(names = names, key = paste(names, rank, sep = "\r"), type = type,
         guess = guess, text_na = rep(FALSE, length(names)))
  }, names(columns), columns)
  names(plan) <- names(columns)
  plan
}

# Each name's rank among the names it equals: 1 for its first column.
name_ranks <- function(names) {
  rank <- integer(length(names))
  for (name in unique(names[duplicated(names)])) {
    same <- names == name
    rank[same] <- seq_len(sum(same))
  }
  rank[rank == 0L] <- 1L
  rank
}

# Guessing needs every value of a column: a read in parts guesses each
# part, and the parts' outcomes are combined as type.convert() would have
# combined their values. The guessed columns are then read with the types
# found: a column that stays character as character, with the text "NA"
# as NA, which is what guessing makes of it.
settle_guesses <- function(plan, read_parts) {
  found <- lapply(plan, function(p) rep("none", length(p$names)))
  guessed <- xml_types_guessing(plan)
  read_parts(guessed, function(part) {
    at <- match(names(part), names(plan))
    for (i in seq_along(part)) {
      table <- at[i]
      p <- plan[[table]]
      frame <- part[[i]]
      keys <- paste(names(frame), name_ranks(names(frame)), sep = "\r")
      at <- match(keys, p$key)
      for (j in which(p$guess[at])) {
        k <- at[j]
        found[[table]][k] <<- widest(found[[table]][k],
                                     outcome_of(frame[[j]]))
      }
    }
    TRUE
  })
  for (table in seq_along(plan)) {
    p <- plan[[table]]
    settled <- found[[table]][p$guess]
    p$type[p$guess] <- c(none = "logical", logical = "logical",
                         integer = "integer", double = "double",
                         complex = "complex", character = "character")[settled]
    p$text_na[p$guess] <- settled == "character"
    plan[[table]] <- p
  }
  plan
}

xml_types_guessing <- function(plan) {
  guessed <- lapply(plan, function(p) p$names[p$guess])
  list(default = "character",
       tables = rep(names(plan), lengths(guessed)),
       columns = as.character(unlist(guessed, use.names = FALSE)),
       types = rep("guess", sum(lengths(guessed))))
}

outcome_of <- function(x) {
  if (is.logical(x) && all(is.na(x))) "none" else typeof(x)
}

# type.convert()'s order: a column holding both logicals and numbers, or
# anything that is no number, is character.
widest <- function(a, b) {
  if (a == "none") return(b)
  if (b == "none" || a == b) return(a)
  numbers <- c("integer", "double", "complex")
  if (a %in% numbers && b %in% numbers) {
    return(numbers[max(match(c(a, b), numbers))])
  }
  "character"
}

# The setting that reads every column as the plan has it.
plan_setting <- function(plan, setting) {
  engine_type <- c(character = "character", integer = "integer",
                   double = "double", logical = "logical", factor = "factor",
                   complex = "guess")
  keep <- if (!is.null(setting)) {
    !(paste(setting$tables, setting$columns) %in%
        unlist(Map(function(t, p) paste(t, p$names[p$guess]), names(plan),
                   plan)))
  }
  tables <- character()
  columns <- character()
  types <- character()
  for (i in seq_along(plan)) {
    p <- plan[[i]]
    settled <- which(p$guess)
    tables <- c(tables, rep(names(plan)[i], length(settled)))
    columns <- c(columns, p$names[settled])
    types <- c(types, engine_type[p$type[settled]])
  }
  default <- if (is.null(setting) || setting$default == "guess") "character"
    else setting$default
  list(default = default,
       tables = c(setting$tables[keep], tables),
       columns = c(setting$columns[keep], columns),
       types = unname(c(setting$types[keep], types)))
}

# A part's table with every column of the full read, in its order: those
# the part lacks hold what a cell left out holds.
fit_part <- function(frame, p, missing_na) {
  n <- nrow(frame)
  keys <- paste(names(frame), name_ranks(names(frame)), sep = "\r")
  at <- match(p$key, keys)
  out <- vector("list", length(p$key))
  for (k in seq_along(p$key)) {
    out[[k]] <- if (is.na(at[k])) {
      absent_column(p$type[k], n, missing_na)
    } else {
      settle_column(frame[[at[k]]], p$type[k], p$text_na[k], n)
    }
  }
  structure(out, names = p$names, row.names = c(NA_integer_, -n),
            class = "data.frame")
}

settle_column <- function(x, type, text_na, n) {
  if (text_na) {
    x[x == "NA"] <- NA_character_
  } else if (type == "logical" && !is.logical(x)) {
    x <- rep(NA, n)
  } else if (type == "complex" && !is.complex(x)) {
    x <- as.complex(x)
  }
  x
}

absent_column <- function(type, n, missing_na) {
  switch(type,
    character = rep(if (missing_na) NA_character_ else "", n),
    id = rep(if (missing_na) NA_integer_ else 0L, n),
    integer = rep(NA_integer_, n),
    double = rep(NA_real_, n),
    logical = rep(NA, n),
    complex = rep(NA_complex_, n),
    factor = if (missing_na) {
      structure(rep(NA_integer_, n), levels = character(), class = "factor")
    } else {
      structure(rep(1L, n), levels = "", class = "factor")
    }
  )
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
