#' Column types for reading XML table dumps
#'
#' `xml_types()` builds the list that the `types` argument of
#' [process_xml()] and [read_xml_tables()] takes, checking it as it goes;
#' the plain list works just as well. `xml_types_of()` gives that list for
#' tables already read, so that the next dumps are read the same way, as
#' readr does with the column types it found in a file.
#'
#' A type is one of `"character"`, `"integer"`, `"double"`, `"logical"`,
#' `"factor"` and `"guess"`:
#'
#' - `"character"`: the text as it stands. With it for every column (the
#'   default), a read gives the plain result of [process_xml()]: `_id`
#'   columns as integers read the way C's `atoi()` reads them, every other
#'   column as text, and a cell left out holds `0` or `""`, never `NA`.
#' - `"guess"`: the column comes back exactly as `type.convert(column,
#'   as.is = TRUE)` gives it, where `column` is its character read: logical,
#'   integer, double (or complex), or character. As there, the text `"NA"`
#'   becomes `NA` even in a column that stays character, and a cell left out
#'   (`""` under `missing = "fill"`) is `NA` in a column that turns numeric or
#'   logical. Guessing never fails: a column that does not convert stays
#'   character. Dates and times stay text, as `type.convert()` leaves them.
#' - `"integer"`, `"double"`, `"logical"`: the column holds what R's
#'   `as.numeric()` or `as.logical()` gives for its character read (the same
#'   numbers, `identical()` to R's, down to the last bit); `"integer"` holds
#'   whole numbers within R's integer range, as `as.numeric()` reads them
#'   (`"7"`, `"7.0"`, `"7e0"`). A cell that is empty, white space only, left
#'   out or the text `"NA"` is `NA`. Any other cell that the type cannot read
#'   (`"abc"` as a double, `"1.9"` or `"2147483648"` as an integer, `"yes"` as
#'   a logical) fails the read with an error of class `"quarnex_error_type"`
#'   that names the table, the column, the row and the value: the first such
#'   cell in document order (the first record that holds one, and the first
#'   of its columns that fails).
#' - `"factor"`: a factor whose levels are the column's distinct values in
#'   order of first appearance (not sorted, as [factor()] sorts them). `NA`
#'   (the text `"NA"`, or a cell left out under `missing = "na"`) is never a
#'   level; under `missing = "fill"` a cell left out is `""`, and `""` is then
#'   a level like any other value.
#'
#' @param ... One element per table, named by the table: a character vector
#'   of column types named by the columns, as the result names them
#'   (`"index2"` for a column called `"index"`). A type named for a column
#'   applies to every column of that name in the table. The table of the
#'   text straight under the root is named `""`.
#' @param .default The type of every column that is not named and whose name
#'   does not end in `"_id"`. A column whose name ends in `"_id"` keeps
#'   today's rule unless it is named, or `.id` is given: `"character"` keeps
#'   codes like `007`.
#' @param .id `NULL` for today's rule, or the type of every column that is
#'   not named and whose name ends in `"_id"`: `.id = "character"` keeps
#'   their text whole, such as UUIDs, which `atoi()` would read as a part of
#'   them. For `xml_types_of()`, the `_id` columns of that type are then not
#'   named, and those of another type are.
#'
#' @return `xml_types()`: the list of its arguments, with `.default` (and
#'   `.id`, when given) last. `xml_types_of()`: the same for the tables `x`,
#'   each column named with the type it has (`"guess"` for a complex column,
#'   which only guessing gives), except the `_id` columns that hold integers,
#'   which today's rule gives them (or, with `.id`, those of that type).
#'
#' @section Types in a read:
#' `types` may also be a single type, which is the same as
#' `list(.default = that)`: `types = "guess"` guesses every column whose name
#' does not end in `"_id"`. A table or column in `types` that the dump does
#' not hold gives a warning of class `"quarnex_warning_type"`, as readr
#' warns of columns it does not find; a table the dump holds but that
#' `tables` leaves out is passed over quietly. No attribute is added to the
#' data frames: a typed read is `identical()` to the character read
#' converted afterwards.
#'
#' @section Errors:
#' Types that are not as described here, in `xml_types()` or as the `types`
#' of a read, and an `x` of `xml_types_of()` that no read gives, fail with a
#' condition of class `"quarnex_error_argument"` (and `"quarnex_error"`).
#'
#' @export
#' @examples
#' dump <- "<dump>
#'   <reading><site_id>7</site_id><value>1.5</value><ok>T</ok>
#'     <status>open</status></reading>
#'   <reading><site_id>8</site_id><value>NA</value><ok>F</ok>
#'     <status>closed</status></reading>
#' </dump>"
#' str(process_xml(dump, types = "guess"))
#'
#' types <- xml_types(reading = c(value = "double", status = "factor"))
#' str(process_xml(dump, types = types))
#'
#' # The types that read the next dumps as this one was read.
#' xml_types_of(process_xml(dump, types = "guess"))
xml_types <- function(..., .default = "character", .id = NULL) {
  out <- c(list(...), list(.default = .default),
           if (!is.null(.id)) list(.id = .id))
  types_setting(out, identity, sys.call())
  out
}

#' @rdname xml_types
#' @param x A named list of data frames, as [process_xml()] and
#'   [read_xml_tables()] return.
#' @export
xml_types_of <- function(x, .default = "character", .id = NULL) {
  call <- sys.call()
  if (!is.list(x) || is.data.frame(x) || (length(x) && is.null(names(x))) ||
      !all(vapply(x, is.data.frame, TRUE))) {
    abort("`x` must be a named list of data frames, as read_xml_tables() gives",
          call = call)
  }
  out <- lapply(x, function(frame) {
    types <- vapply(frame, type_of_column, "", call = call)
    names(types) <- names(frame)
    today <- grepl("_id$", names(frame)) &
      types == (if (is.null(.id)) "integer" else .id)
    types <- types[!today & !duplicated(names(frame))]
    if (!length(types)) names(types) <- character()
    types
  })
  out <- c(out, list(.default = .default), if (!is.null(.id)) list(.id = .id))
  types_setting(out, identity, call)
  out
}

type_of_column <- function(column, call) {
  if (is.factor(column)) return("factor")
  if (is.complex(column)) return("guess")
  type <- typeof(column)
  if (type %in% c("character", "integer", "double", "logical")) return(type)
  abort(sprintf("`x` has a column of type %s, which no read gives", type),
        call = call)
}

# The types, in the settings the engine takes: NULL for today's columns, or
# the default type and the tables, columns and types named, the names made
# by `encode` into the encoding of the result's names.
types_setting <- function(types, encode, call) {
  if (identical(types, "character")) return(NULL)
  if (is.character(types) && length(types) == 1 && is.null(names(types))) {
    types <- list(.default = types)
  }
  if (!is.list(types) || is.data.frame(types) ||
      (length(types) && is.null(names(types)))) {
    abort(paste("`types` must be a type, or a list with one named character",
                "vector of column types per table and a `.default` type"),
          call = call)
  }
  given <- names(types)
  if (is.null(given)) given <- character()
  if (anyNA(given)) {
    abort("`types` names a table NA", call = call)
  }
  check_types(types[[".default"]] %||% "character", "`.default`", call)
  if (!is.null(types[[".id"]])) check_types(types[[".id"]], "`.id`", call)
  named <- !given %in% c(".default", ".id")
  tables <- types[named]
  table_names <- given[named]
  if (sum(given == ".default") > 1 || sum(given == ".id") > 1 ||
      anyDuplicated(table_names)) {
    abort("`types` names a table, `.default` or `.id` more than once",
          call = call)
  }
  for (i in seq_along(tables)) {
    what <- sprintf("`types` of table '%s'", table_names[i])
    column_names <- names(tables[[i]])
    if (!is.character(tables[[i]]) ||
        (length(tables[[i]]) && (is.null(column_names) ||
                                   anyNA(column_names)))) {
      abort(paste(what, "must be a character vector of types named by the",
                  "columns"), call = call)
    }
    if (anyDuplicated(column_names)) {
      abort(paste(what, "names a column more than once"), call = call)
    }
    check_types(unname(tables[[i]]), what, call)
  }
  default <- types[[".default"]] %||% "character"
  id <- types[[".id"]]
  if (!length(tables) && identical(default, "character") && is.null(id)) {
    return(NULL)
  }
  list(
    default = default,
    id = id,
    tables = encode(rep(table_names, lengths(tables))),
    columns = encode(as.character(unlist(lapply(tables, names)))),
    types = as.character(unlist(tables, use.names = FALSE))
  )
}

column_types <- c("character", "integer", "double", "logical", "factor",
                  "guess")

check_types <- function(x, what, call) {
  single <- what %in% c("`.default`", "`.id`")
  if (!is.character(x) || anyNA(x) || (single && length(x) != 1)) {
    abort(sprintf("%s must be %s", what,
                  if (single) "a single type" else "types"), call = call)
  }
  unknown <- setdiff(x, column_types)
  if (length(unknown)) {
    abort(sprintf("%s: unknown type %s; the types are %s", what,
                  paste0("'", unknown, "'", collapse = ", "),
                  paste0("\"", column_types, "\"", collapse = ", ")),
          call = call)
  }
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# The engine's options for a typed read: the setting and the functions it
# leaves to R.
typed_options <- function(setting, call) {
  list(
    types = setting,
    numbers = function(x) suppressWarnings(as.numeric(x)),
    convert = function(x) utils::type.convert(x, as.is = TRUE),
    type_error = function(message) abort(message, "quarnex_error_type", call)
  )
}

# Warns of the tables and columns named in `types` that the dump does not
# hold. `present` names every table of the dump; tables it holds that were
# not read are passed over.
warn_unknown_types <- function(setting, tables, present, call) {
  if (is.null(setting) || !length(setting$tables)) return(invisible())
  absent <- character()
  for (table in unique(setting$tables)) {
    if (!table %in% present) {
      absent <- c(absent, sprintf("table '%s'", table))
      next
    }
    frame <- tables[[match(table, names(tables))]]
    if (is.null(frame)) next
    columns <- setting$columns[setting$tables == table]
    lacking <- columns[!columns %in% names(frame)]
    if (length(lacking)) {
      absent <- c(absent, sprintf("table '%s', %s %s", table,
                                  if (length(lacking) == 1) "column" else
                                    "columns",
                                  paste0("'", lacking, "'", collapse = ", ")))
    }
  }
  if (!length(absent)) return(invisible())
  warning(structure(
    class = c("quarnex_warning_type", "quarnex_warning", "warning",
              "condition"),
    list(message = paste0("`types` names what the dump does not hold: ",
                          paste(absent, collapse = "; ")),
         call = call)
  ))
}
