# `n_max` and `col_select`: which rows and columns a read keeps. Both are
# checked before anything is read, and given to the engine as the options
# it reads them by (xml_tables.cpp).

check_n_max <- function(n_max, call) {
  if (identical(n_max, Inf)) return(invisible())
  given <- names(n_max)
  if (!is.numeric(n_max) || is.factor(n_max) || !length(n_max) ||
      anyNA(n_max) || any(n_max < 0) ||
      any(is.finite(n_max) & n_max != trunc(n_max))) {
    abort(paste("`n_max` must be a whole number of at least 0, or Inf, or",
                "such numbers named by tables"), call = call)
  }
  if (length(n_max) > 1L && is.null(given)) {
    abort(paste("`n_max` must be a single number, or numbers named by the",
                "tables they bound"), call = call)
  }
  if (!is.null(given) && (anyNA(given) || anyDuplicated(given))) {
    abort("`n_max` must name each of its tables once", call = call)
  }
  invisible()
}

# The engine's option "n_max", or NULL for every row: the bound of the
# tables not named (-1 for none), the tables named and their bounds, and
# the tables whose rows end the read (NULL for the tables met).
n_max_option <- function(n_max, tables) {
  if (all(n_max == Inf)) return(NULL)
  bound <- function(x) ifelse(is.finite(x), x, -1)
  if (is.null(names(n_max))) {
    return(list(others = bound(n_max), names = character(), bounds = double(),
                asked = if (!is.null(tables)) enc2utf8(tables)))
  }
  list(others = -1, names = enc2utf8(names(n_max)),
       bounds = as.double(bound(unname(n_max))),
       asked = enc2utf8(if (!is.null(tables)) tables else names(n_max)))
}

check_col_select <- function(col_select, call) {
  if (is.null(col_select)) return(invisible())
  names_ok <- function(x) is.character(x) && !anyNA(x) && !anyDuplicated(x)
  if (is.list(col_select) && !is.data.frame(col_select)) {
    tables <- names(col_select)
    if (length(col_select) &&
        (is.null(tables) || anyNA(tables) || anyDuplicated(tables))) {
      abort("`col_select` must name each of its tables once", call = call)
    }
    for (i in seq_along(col_select)) {
      if (!names_ok(col_select[[i]])) {
        abort(sprintf(paste("`col_select` of table '%s' must be the names",
                            "of columns, each once"), tables[i]),
              call = call)
      }
    }
    return(invisible())
  }
  if (!names_ok(col_select)) {
    abort(paste("`col_select` must be NULL, the names of columns (each",
                "once), or a list of such names per table"), call = call)
  }
  invisible()
}

# The engine's option "col_select", or NULL for every column: the names
# kept in tables not named (NULL for all), and the tables named with theirs.
col_select_option <- function(col_select) {
  if (is.null(col_select)) return(NULL)
  if (is.list(col_select)) {
    return(list(everywhere = NULL, tables = enc2utf8(names(col_select)),
                columns = lapply(unname(col_select), enc2utf8)))
  }
  list(everywhere = enc2utf8(col_select), tables = character(),
       columns = list())
}

# The names `col_select` keeps of table `table`, or NULL for all of them.
selected_of <- function(col_select, table) {
  if (!is.list(col_select)) return(col_select)
  at <- match(table, enc2utf8(names(col_select)))
  if (is.na(at)) NULL else enc2utf8(col_select[[at]])
}

# Where the columns named `columns` go for the order `col_select` gives
# table `table`, or NULL where they stay.
selected_order <- function(columns, col_select, table) {
  keep <- selected_of(col_select, table)
  if (is.null(keep)) return(NULL)
  order <- unlist(lapply(keep, function(n) which(columns == n)),
                  use.names = FALSE)
  if (identical(order, seq_along(columns))) NULL else order
}

# The chunk of a read in parts with its columns in the order `col_select`
# gives, as order_selected() puts a whole table's.
order_chunk <- function(frame, col_select, table) {
  order <- selected_order(names(frame), col_select, table)
  if (is.null(order)) return(frame)
  kept <- attributes(frame)
  x <- unclass(frame)[order]
  kept$names <- names(x)
  attributes(x) <- kept
  x
}

# The tables with their kept columns in the order `col_select` gives them
# (each name's columns where a table has it more than once), and a
# warning of class "quarnex_warning_column" for the names that no table
# read holds. The tables of a read that kept only the first rows may lack
# columns of later rows: there the warning speaks of the rows read.
order_selected <- function(tables, col_select, bounded, call) {
  if (is.null(col_select)) return(tables)
  held <- character()
  for (i in seq_along(tables)) {
    keep <- selected_of(col_select, names(tables)[i])
    if (is.null(keep)) next
    frame <- tables[[i]]
    columns <- names(frame)
    held <- c(held, intersect(keep, columns))
    order <- unlist(lapply(keep, function(n) which(columns == n)),
                    use.names = FALSE)
    if (identical(order, seq_along(columns))) next
    kept <- attributes(frame)
    x <- unclass(frame)[order]
    kept$names <- names(x)
    attributes(x) <- kept
    tables[[i]] <- x
  }
  where <- if (bounded) "the rows read" else "the tables read"
  lacking <- if (is.list(col_select)) {
    unlist(lapply(seq_along(col_select), function(i) {
      table <- enc2utf8(names(col_select)[i])
      at <- match(table, names(tables))
      if (is.na(at)) return(sprintf("table '%s'", table))
      columns <- setdiff(enc2utf8(col_select[[i]]), names(tables[[at]]))
      if (length(columns)) {
        sprintf("table '%s', %s %s", table,
                if (length(columns) == 1) "column" else "columns",
                paste0("'", columns, "'", collapse = ", "))
      }
    }))
  } else {
    columns <- setdiff(enc2utf8(col_select), held)
    if (length(columns)) {
      sprintf("%s %s", if (length(columns) == 1) "column" else "columns",
              paste0("'", columns, "'", collapse = ", "))
    }
  }
  if (length(lacking)) {
    warning(structure(
      class = c("quarnex_warning_column", "quarnex_warning", "warning",
                "condition"),
      list(message = sprintf("`col_select` names what %s do not hold: %s",
                             where, paste(lacking, collapse = "; ")),
           call = call)
    ))
  }
  tables
}

# The types' setting without the columns that `col_select` leaves out, whose
# types are passed over; NULL where a read that kept only the first rows
# cannot tell a column or table absent from one in rows it did not read.
known_setting <- function(setting, col_select, bounded) {
  if (is.null(setting) || bounded) return(if (!bounded) setting)
  if (is.null(col_select) || !length(setting$tables)) return(setting)
  keep <- vapply(seq_along(setting$tables), function(i) {
    selected <- selected_of(col_select, setting$tables[i])
    is.null(selected) || setting$columns[i] %in% selected
  }, NA)
  setting$tables <- setting$tables[keep]
  setting$columns <- setting$columns[keep]
  setting$types <- setting$types[keep]
  setting
}

# A table asked for with `n_max` 0 is not looked for: where the read did
# not meet it, it is a table with no columns and no rows.
no_rows_tables <- function(lacking, n_max) {
  if (is.null(names(n_max))) {
    if (identical(unname(n_max), 0)) return(lacking)
    return(character())
  }
  lacking[lacking %in% names(n_max)[n_max == 0]]
}

empty_table <- function() {
  structure(list(), names = character(), row.names = integer(),
            class = "data.frame")
}
