# Several dumps read as one. Each file is read on its own, as a single path
# is, and its tables are then bound to the other files' by the rules that
# one document holding every file's records, in file order, would follow.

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
  if (!is.character(file)) {
    abort("`file` must be paths (a character vector) or a connection",
          call = call)
  }
  if (anyNA(file)) {
    abort(sprintf("`file` holds NA (at position %d), which names no file",
                  which(is.na(file))[1]), call = call)
  }
}

check_id <- function(id, call) {
  if (!is.null(id) && (!is.character(id) || length(id) != 1 || is.na(id) ||
                         !nzchar(id))) {
    abort("`id` must be NULL or a column name (a single non-empty string)",
          call = call)
  }
}

# Runs one file's read, and names the file in any error it ends with; the
# condition keeps its classes, so that handlers tell the failures apart as
# for a single file.
in_file <- function(path, code) {
  tryCatch(code, error = function(e) {
    where <- describe_source(path)
    message <- conditionMessage(e)
    if (!grepl(where, message, fixed = TRUE)) {
      e$message <- sprintf("%s (in %s)", message, where)
    }
    stop(e)
  })
}

# The columns of a table across files, as one document's catalogue has
# them: every column of the first file that holds the table, repeats
# included, then each name a later file adds, once. A later file's repeats
# of a name hold nothing but the missing value (a record's cells of one
# name go to its first column), and in one document they would not exist.
merge_columns <- function(names_by_file) {
  columns <- names_by_file[[1]]
  for (more in names_by_file[-1]) {
    columns <- c(columns, unique(more[is.na(match(more, columns))]))
  }
  if (is.null(columns)) character() else columns
}

# Where each merged column stands in each file's frame (NA where the file
# lacks it), a column per file.
column_positions <- function(columns, names_by_file) {
  first <- !duplicated(columns)
  out <- vapply(names_by_file, function(names) {
    at <- match(columns, names)
    at[!first] <- NA_integer_
    at
  }, integer(length(columns)))
  dim(out) <- c(length(columns), length(names_by_file))
  # The first file holds every copy of a repeated name it has.
  out[seq_along(names_by_file[[1]]), 1] <- seq_along(names_by_file[[1]])
  out
}

# The type guessing gives to a column guessed file by file, as
# type.convert() would for all the files' text at once: a part that is all
# NA says nothing; logical mixed with numbers is text; numbers take the
# widest of integer, double and complex.
guessed_type <- function(parts) {
  kinds <- vapply(parts, function(x) {
    if (is.null(x)) return(NA_character_)
    if (is.logical(x) && all(is.na(x))) return(NA_character_)
    typeof(x)
  }, "")
  kinds <- unique(kinds[!is.na(kinds)])
  if (!length(kinds)) return("logical")
  if ("character" %in% kinds ||
      ("logical" %in% kinds && length(kinds) > 1)) {
    return("character")
  }
  c("integer", "double", "complex")[max(match(kinds, c("integer", "double",
                                                       "complex")))]
}

# The value a cell left out holds, by the column's type: `today_id` for an
# _id column under today's rule.
left_out <- function(type, missing_na, today_id) {
  if (missing_na) {
    return(switch(type, character = NA_character_, integer = NA_integer_,
                  double = NA_real_, complex = NA_complex_, NA))
  }
  switch(type, character = "", integer = if (today_id) 0L else NA_integer_,
         double = NA_real_, complex = NA_complex_, NA)
}

# One column of the bound table from each file's part (NULL where the file
# lacks the column) and the file's rows.
bind_column <- function(parts, rows, type, missing_na, today_id) {
  if (type == "factor") {
    return(bind_factor(parts, rows, missing_na))
  }
  fill <- left_out(type, missing_na, today_id)
  for (k in seq_along(parts)) {
    x <- parts[[k]]
    if (is.null(x)) {
      parts[[k]] <- rep.int(fill, rows[k])
    } else if (typeof(x) != type) {
      # Only guessing gives parts of several types, and the parts it widens
      # convert exactly: integer to double or complex, double to complex,
      # and NA to NA.
      y <- as.vector(x, type)
      y[is.na(x)] <- fill
      parts[[k]] <- y
    }
  }
  unlist(parts, use.names = FALSE)
}

# Levels in order of first appearance across the files, as in one
# document; under "fill" a file that lacks the column adds the level "".
bind_factor <- function(parts, rows, missing_na) {
  levels <- unique(unlist(lapply(parts, function(x) {
    if (!is.null(x)) levels(x) else if (!missing_na) ""
  }), use.names = FALSE))
  codes <- lapply(seq_along(parts), function(k) {
    x <- parts[[k]]
    if (is.null(x)) {
      return(rep.int(if (missing_na) NA_integer_ else match("", levels),
                     rows[k]))
    }
    match(levels(x), levels)[unclass(x)]
  })
  structure(unlist(codes, use.names = FALSE), levels = levels,
            class = "factor")
}

as_frame <- function(columns, names, rows) {
  names(columns) <- names
  attr(columns, "row.names") <- .set_row_names(rows)
  class(columns) <- "data.frame"
  columns
}

total_rows <- function(rows, table) {
  total <- sum(as.numeric(rows))
  if (total > .Machine$integer.max) {
    abort(sprintf("table '%s' would hold %.0f rows, beyond R's limit of %d",
                  table, total, .Machine$integer.max))
  }
  as.integer(total)
}

# Whether a column keeps today's rule for _id columns (integers, 0 where a
# record leaves the cell out): its name ends in "_id" and `types` does not
# name it.
keeps_id_rule <- function(setting, table, column) {
  endsWith(column, "_id") &&
    (is.null(setting) ||
       !any(setting$tables == table & setting$columns == column))
}

# The types of a read again, with the columns of `retype` (table and
# column names) as character.
types_with <- function(types, retype) {
  if (!is.list(types)) types <- list(.default = types)
  given <- enc2utf8(names(types))
  for (table in unique(retype$table)) {
    columns <- unique(retype$column[retype$table == table])
    at <- match(table, given)
    if (is.na(at)) {
      types <- c(types, stats::setNames(list(character()), table))
      given <- c(given, table)
      at <- length(types)
    }
    now <- types[[at]]
    if (length(now)) now <- now[!enc2utf8(names(now)) %in% columns]
    types[[at]] <- c(now, stats::setNames(rep("character", length(columns)),
                                          columns))
  }
  types
}

read_files <- function(file, id, entry, chunk_size, threads, progress,
                       tables, missing_na, types, setting, call) {
  check_files(file, call)
  check_id(id, call)
  check_entry(entry, call)
  check_chunk_size(chunk_size, call)
  check_threads(threads, call)
  check_flag(progress, "progress", call)
  wanted <- if (!is.null(tables)) enc2utf8(tables)
  read_one <- function(k, typed, tables) {
    in_file(file[k], read_dump(
      file[k], entry, chunk_size, threads, progress, tables = tables,
      missing_na = missing_na, listing = FALSE, call = call, typed = typed
    ))
  }
  typed <- if (!is.null(setting)) typed_options(setting, call)

  # Each file's frames are kept, column by column, by table, until the
  # table is bound.
  table_names <- character()
  held <- list()
  present <- character()
  for (k in seq_along(file)) {
    out <- read_one(k, typed, wanted)
    if (!is.null(wanted)) {
      present <- c(present, out[[2]][is.na(match(out[[2]], present))])
      out <- out[[1]]
    }
    names_k <- names(out)
    for (t in seq_along(out)) {
      at <- match(names_k[t], table_names)
      if (is.na(at)) {
        table_names <- c(table_names, names_k[t])
        at <- length(table_names)
        held[[at]] <- list(files = integer(), rows = integer(),
                           frames = list())
      }
      frame <- out[[t]]
      held[[at]]$files <- c(held[[at]]$files, k)
      held[[at]]$rows <- c(held[[at]]$rows, .row_names_info(frame, 2L))
      held[[at]]$frames[[length(held[[at]]$files)]] <- unclass(frame)
    }
    out <- NULL
  }
  if (is.null(wanted)) {
    present <- table_names
  } else {
    lacking <- tables[is.na(match(wanted, present))]
    if (length(lacking)) {
      listed <- function(x) paste0("'", x, "'", collapse = ", ")
      abort(sprintf(
        "%s %s %s in none of the %d files; their tables: %s",
        if (length(lacking) == 1) "table" else "tables", listed(lacking),
        if (length(lacking) == 1) "is" else "are", length(file),
        if (length(present)) listed(present) else "none"
      ), "quarnex_error_table", call)
    }
  }

  plans <- lapply(seq_along(held), function(t) {
    names_by_file <- lapply(held[[t]]$frames, function(x) {
      if (is.null(names(x))) character() else names(x)
    })
    columns <- merge_columns(names_by_file)
    if (!is.null(id) && id %in% columns) {
      abort(sprintf(
        "`id` is \"%s\", and table '%s' has a column of that name already",
        id, table_names[t]), "quarnex_error_id", call)
    }
    list(columns = columns, at = column_positions(columns, names_by_file))
  })

  # A guessed column whose files disagree is widened; where it ends as text,
  # a file whose part was not read as text has lost it ("" and "NA" both
  # read as NA, "T" as TRUE) and is read again with that column as text.
  retype <- list(file = integer(), table = character(), column = character(),
                 held = integer(), at = integer())
  for (t in seq_along(held)) {
    plan <- plans[[t]]
    frames <- held[[t]]$frames
    types_t <- character(length(plan$columns))
    for (j in seq_along(plan$columns)) {
      parts <- lapply(seq_along(frames), function(k) {
        if (!is.na(plan$at[j, k])) frames[[k]][[plan$at[j, k]]]
      })
      kinds <- unique(vapply(parts[!vapply(parts, is.null, NA)], function(x) {
        if (is.factor(x)) "factor" else typeof(x)
      }, ""))
      types_t[j] <- if (length(kinds) == 1) kinds else guessed_type(parts)
      if (types_t[j] != "character" || length(kinds) == 1) next
      for (k in which(!vapply(parts, function(x) {
        is.null(x) || is.character(x)
      }, NA))) {
        retype$file <- c(retype$file, held[[t]]$files[k])
        retype$table <- c(retype$table, table_names[t])
        retype$column <- c(retype$column, plan$columns[j])
        retype$held <- c(retype$held, k)
        retype$at <- c(retype$at, plan$at[j, k])
      }
    }
    plans[[t]]$types <- types_t
  }
  frames <- parts <- NULL
  for (k in unique(retype$file)) {
    mine <- lapply(retype, `[`, retype$file == k)
    again_types <- types_with(types, mine)
    again <- read_one(k, typed_options(types_setting(again_types, enc2utf8,
                                                     call), call),
                      unique(mine$table))[[1]]
    for (i in seq_along(mine$file)) {
      x <- again[[match(mine$table[i], names(again))]][[mine$at[i]]]
      x[which(x == "NA")] <- NA_character_
      t <- match(mine$table[i], table_names)
      held[[t]]$frames[[mine$held[i]]][[mine$at[i]]] <- x
    }
    again <- NULL
  }

  order <- if (is.null(wanted)) seq_along(table_names) else
    match(wanted, table_names)
  result <- vector("list", length(order))
  for (r in seq_along(order)) {
    t <- order[r]
    frames <- held[[t]]$frames
    rows <- held[[t]]$rows
    files <- held[[t]]$files
    # Each file's columns are let go as soon as they are bound, so that the
    # peak stays near the result and one column.
    held[t] <- list(NULL)
    plan <- plans[[t]]
    n <- total_rows(rows, table_names[t])
    bound <- vector("list", length(plan$columns))
    for (j in seq_along(plan$columns)) {
      at <- plan$at[j, ]
      parts <- vector("list", length(frames))
      for (k in which(!is.na(at))) {
        parts[k] <- frames[[k]][at[k]]
        frames[[k]][at[k]] <- list(NULL)
      }
      bound[[j]] <- bind_column(
        parts, rows, plan$types[j], missing_na,
        keeps_id_rule(setting, table_names[t], plan$columns[j])
      )
      parts <- NULL
    }
    names_t <- plan$columns
    if (!is.null(id)) {
      bound <- c(list(rep.int(file[files], rows)), bound)
      names_t <- c(id, names_t)
    }
    result[[r]] <- as_frame(bound, names_t, n)
    frames <- bound <- NULL
  }
  names(result) <- table_names[order]
  warn_unknown_types(setting, result, present, call)
  result
}

list_files <- function(file, entry, chunk_size, threads, progress, call) {
  check_files(file, call)
  check_entry(entry, call)
  check_chunk_size(chunk_size, call)
  check_threads(threads, call)
  check_flag(progress, "progress", call)
  listings <- lapply(file, function(path) {
    in_file(path, read_dump(path, entry, chunk_size, threads, progress,
                            tables = NULL, missing_na = FALSE,
                            listing = TRUE, call = call))
  })
  tables <- unlist(lapply(listings, `[[`, "table"), use.names = FALSE)
  rows <- unlist(lapply(listings, `[[`, "rows"), use.names = FALSE)
  columns <- unlist(lapply(listings, `[[`, "columns"), recursive = FALSE,
                    use.names = FALSE)
  names <- unique(tables)
  by_table <- match(tables, names)
  out <- list(
    table = names,
    rows = vapply(seq_along(names), function(t) {
      total_rows(rows[by_table == t], names[t])
    }, 0L),
    columns = lapply(seq_along(names), function(t) {
      merge_columns(columns[by_table == t])
    })
  )
  as_frame(out, c("table", "rows", "columns"), length(names))
}
