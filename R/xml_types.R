#' Column types for reading XML table dumps
#'
#' `xml_types()` builds the list that the `types` argument of
#' [process_xml()] and [read_xml_tables()] takes, checking it as it goes;
#' the plain list works just as well. `xml_types_of()` gives that list for
#' tables already read, so that the next dumps are read the same way, as
#' readr does with the column types it found in a file.
#'
#' A type is one of `"character"`, `"integer"`, `"double"`, `"logical"`,
#' `"factor"`, `"Date"`, `"POSIXct"` and `"guess"`, or one of the names
#' readr users write for them: `"numeric"` and `"dbl"` (double), `"int"`,
#' `"chr"`, `"lgl"`, `"fct"`, `"date"` (Date), `"datetime"` and `"dttm"`
#' (POSIXct), `"?"` (guess). readr's compact strings (`"ccd"`) are not
#' taken. Where readr is installed, `types` may also be the column types
#' of [readr::cols()], whose columns are named for every table (and whose
#' `.default`, `col_guess()` unless given, is the read's `.default`), or a
#' list of them by table (their `.default`s must then agree). Taken are
#' `col_character()`, `col_integer()`, `col_double()`, `col_logical()`,
#' `col_factor()` without levels, `col_date()` with format `""` or
#' `"%Y-%m-%d"`, `col_datetime()` with format `""`, `col_guess()` and
#' `col_skip()` (the column is left out of the result); anything else,
#' `col_number()` among them (use `col_double()`), fails with an error of
#' class `"quarnex_error_argument"` that names it.
#'
#' The texts read as missing are the read's `na` (by default `""` and
#' `"NA"`); where this page says `"NA"`, it means those.
#'
#' - `"Date"`: ISO 8601 dates, `"YYYY-MM-DD"` exactly (years 0000 to 9999,
#'   leap years as the Gregorian calendar has them), `identical()` to
#'   [as.Date()] of the same strings. Any other text (`"2014/08/18"`,
#'   `"2014-8-1"`, a date-time) does not fit the type.
#' - `"POSIXct"`: ISO 8601 date-times, `"YYYY-MM-DD"` alone (midnight) or
#'   followed by `"T"` or a space and `"hh:mm"`, an optional `":ss"` with
#'   an optional fraction (up to 16 digits), then an optional `"Z"` or
#'   offset `"+hh:mm"`, `"+hhmm"` or `"+hh"` (or `"-"`, up to 14 hours).
#'   The value is the instant in UTC, the column's `tzone` is `"UTC"`, and
#'   it is `identical()` to `as.POSIXct(x, tz = "UTC", format =
#'   "%Y-%m-%d %H:%M:%OS%z")` (or without `%z`) of the same instant; as
#'   there, `"24:00:00"` and seconds 60 and 61 are taken. Both are parsed
#'   on the read's threads.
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
#'   a logical) fails the read (or, with `type_errors = "na"`, is `NA` and
#'   reported) with an error of class `"quarnex_error_type"`
#'   that names the table, the column, the row and the value: the first such
#'   cell in document order (the first record that holds one, and the first
#'   of its columns that fails).
#' - `"factor"`: a factor whose levels are the column's distinct values in
#'   order of first appearance (not sorted, as [factor()] sorts them). `NA`
#'   (the texts read as missing, or a cell left out under `missing = "na"`)
#'   is never a level; under `missing = "fill"` a cell left out is `""`,
#'   which is `NA` where `na` holds `""` (the default) and otherwise a level
#'   like any other value.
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
  check_types_list(out, sys.call())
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
  check_types_list(out, call)
}

# A list of types, checked, with aliases as the types they name.
check_types_list <- function(out, call) {
  types_setting(out, identity, call)
  for (i in seq_along(out)) {
    what <- names(out)[i]
    out[[i]][] <- check_types(unname(out[[i]]), if (what %in% c(
      ".default", ".id")) paste0("`", what, "`") else "types", call)
  }
  out
}

type_of_column <- function(column, call) {
  if (is.factor(column)) return("factor")
  if (inherits(column, "Date")) return("Date")
  if (inherits(column, "POSIXct")) return("POSIXct")
  if (is.complex(column)) return("guess")
  type <- typeof(column)
  if (type %in% c("character", "integer", "double", "logical")) return(type)
  abort(sprintf("`x` has a column of type %s, which no read gives", type),
        call = call)
}

# The types, in the settings the engine takes: NULL for today's columns, or
# the default type and the tables, columns and types named, the names made
# by `encode` into the encoding of the result's names, with the texts read
# as missing (`na`, and whether text columns read them so), whether a cell
# that does not fit its type is NA, and the columns to leave out (`skip`,
# applied to the result).
types_setting <- function(types, encode, call, na = c("", "NA"),
                          na_text = FALSE, type_errors = "error") {
  # The defaults are told apart first: a small text's read notices the
  # checks.
  if (!identical(na, default_na) || !identical(na_text, FALSE)) {
    check_na(na, na_text, call)
  }
  errors_as_na <- !identical(type_errors, default_type_errors) &&
    type_errors_na(type_errors, call)
  if (is.list(types)) types <- from_readr(types, call)
  if (identical(types, "character") && !na_text) return(NULL)
  if (is.character(types) && length(types) == 1 && is.null(names(types))) {
    types <- list(.default = types)
  }
  if (!is.list(types) || is.data.frame(types) ||
      (length(types) && is.null(names(types)))) {
    abort(paste("`types` must be a type, or a list with one named character",
                "vector of column types per table and a `.default` type"),
          call = call)
  }
  skip <- attr(types, "skip")
  every <- attr(types, "every")
  given <- names(types)
  if (is.null(given)) given <- character()
  if (anyNA(given)) {
    abort("`types` names a table NA", call = call)
  }
  default <- check_types(types[[".default"]] %||% "character", "`.default`",
                         call)
  id <- types[[".id"]]
  if (!is.null(id)) id <- check_types(id, "`.id`", call)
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
    tables[[i]][] <- check_types(unname(tables[[i]]), what, call)
  }
  if (!length(tables) && !length(every) && identical(default, "character") &&
      is.null(id) && !na_text && !errors_as_na) {
    return(if (length(skip)) list(skip = skip, plain = TRUE))
  }
  list(
    default = default,
    id = id,
    tables = encode(rep(table_names, lengths(tables))),
    columns = encode(as.character(unlist(lapply(tables, names)))),
    types = as.character(unlist(tables, use.names = FALSE)),
    every_columns = if (length(every)) encode(names(every)),
    every_types = if (length(every)) unname(every),
    na = if (!identical(na, default_na)) enc2utf8(na),
    na_text = na_text,
    errors_as_na = errors_as_na,
    skip = skip
  )
}

# The engine's setting, or NULL where the read gives today's columns and
# only leaves some out.
engine_setting <- function(setting) {
  if (isTRUE(setting$plain)) NULL else setting
}

default_na <- c("", "NA")
default_type_errors <- c("error", "na")

column_types <- c("character", "integer", "double", "logical", "factor",
                  "Date", "POSIXct", "guess")

# Other names readr users write for the types.
type_aliases <- c(numeric = "double", dbl = "double", int = "integer",
                  chr = "character", lgl = "logical", fct = "factor",
                  date = "Date", datetime = "POSIXct", dttm = "POSIXct",
                  "?" = "guess")

# The types `x`, checked, with their aliases as the types they name.
check_types <- function(x, what, call) {
  single <- what %in% c("`.default`", "`.id`")
  if (!is.character(x) || anyNA(x) || (single && length(x) != 1)) {
    abort(sprintf("%s must be %s", what,
                  if (single) "a single type" else "types"), call = call)
  }
  if (all(x %in% column_types)) return(x)
  aliased <- x %in% names(type_aliases)
  x[aliased] <- type_aliases[x[aliased]]
  unknown <- setdiff(x, column_types)
  if (length(unknown)) {
    abort(sprintf("%s: unknown type %s; the types are %s, or %s", what,
                  paste0("'", unknown, "'", collapse = ", "),
                  paste0("\"", column_types, "\"", collapse = ", "),
                  paste0("\"", names(type_aliases), "\"", collapse = ", ")),
          call = call)
  }
  x
}

check_na <- function(na, na_text, call) {
  if (!is.character(na) || anyNA(na)) {
    abort("`na` must be a character vector of the texts read as missing",
          call = call)
  }
  check_flag(na_text, "na_text", call)
}

type_errors_na <- function(type_errors, call) {
  if (!is.character(type_errors) || !length(type_errors) ||
      !type_errors[1] %in% c("error", "na") ||
      (length(type_errors) > 1 && !identical(type_errors, c("error", "na")))) {
    abort("`type_errors` must be \"error\" or \"na\"", call = call)
  }
  type_errors[1] == "na"
}

# readr's cols() and col_*() as the types a read takes: cols() for every
# table, or a list of them (or of types) per table.
from_readr <- function(types, call) {
  if (inherits(types, "col_spec")) {
    spec <- spec_types(types, "`types`", call)
    out <- list(.default = spec$default)
    attr(out, "every") <- spec$columns
    attr(out, "skip") <- if (length(spec$skip)) list(.every = spec$skip)
    return(out)
  }
  if (!is.list(types) || is.data.frame(types) ||
      !any(vapply(types, inherits, TRUE, "col_spec"))) {
    return(types)
  }
  skip <- list()
  defaults <- character()
  for (i in seq_along(types)) {
    if (!inherits(types[[i]], "col_spec")) next
    table <- names(types)[i]
    what <- sprintf("`types` of table '%s'", table)
    spec <- spec_types(types[[i]], what, call)
    types[[i]] <- spec$columns
    if (length(spec$skip)) skip[[table]] <- spec$skip
    defaults <- c(defaults, spec$default)
  }
  defaults <- unique(defaults)
  if (length(defaults) > 1 || (!is.null(types[[".default"]]) &&
                                 length(defaults) &&
                                 !identical(types[[".default"]], defaults))) {
    abort(paste("the cols() in `types` give different `.default` types;",
                "a read has one `.default`, for every table"), call = call)
  }
  if (is.null(types[[".default"]])) types[[".default"]] <- defaults
  attr(types, "skip") <- if (length(skip)) skip
  types
}

# The types a cols() gives: its `.default`, its columns and those it skips.
spec_types <- function(spec, what, call) {
  columns <- vapply(names(spec$cols), function(column) {
    collector_type(spec$cols[[column]], sprintf("%s, column '%s'", what,
                                                column), call)
  }, "")
  names(columns) <- names(spec$cols)
  default <- collector_type(spec$default %||% structure(list(), class = c(
    "collector_guess", "collector")), paste(what, "`.default`"), call)
  if (identical(default, "skip")) {
    abort(sprintf("%s: col_skip() cannot be the `.default`", what),
          call = call)
  }
  list(default = default, columns = columns[columns != "skip"],
       skip = names(columns)[columns == "skip"])
}

collector_type <- function(collector, what, call) {
  kind <- sub("^collector_", "", class(collector)[1])
  refuse <- function(why) {
    abort(sprintf("%s: col_%s()%s is not taken%s", what, kind, why,
                  if (kind == "number") paste(
                    "; use col_double(), which reads numbers without",
                    "grouping marks") else ""),
          call = call)
  }
  switch(kind,
    character = "character",
    integer = "integer",
    double = "double",
    logical = "logical",
    guess = "guess",
    skip = "skip",
    factor = {
      if (!is.null(collector$levels) || isTRUE(collector$ordered) ||
          isTRUE(collector$include_na)) {
        refuse(" with levels, ordered or include_na")
      }
      "factor"
    },
    date = {
      if (!is.null(collector$format) &&
          !collector$format %in% c("", "%Y-%m-%d")) {
        refuse(sprintf(" with format '%s' (ISO 8601 dates only)",
                       collector$format))
      }
      "Date"
    },
    datetime = {
      if (!is.null(collector$format) && !identical(collector$format, "")) {
        refuse(sprintf(" with format '%s' (ISO 8601 date-times only)",
                       collector$format))
      }
      if (!is.null(collector$tz) && !collector$tz %in% c("", "UTC")) {
        refuse(sprintf(" in time zone '%s' (UTC only)", collector$tz))
      }
      "POSIXct"
    },
    refuse("")
  )
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# The engine's options for a typed read: the setting and the functions it
# leaves to R.
typed_options <- function(setting, call) {
  na <- setting$na %||% c("", "NA")
  # The engine refuses keys it does not know; the columns skipped are left
  # out on this side.
  setting$skip <- NULL
  list(
    types = setting,
    numbers = function(x) suppressWarnings(as.numeric(x)),
    convert = function(x) utils::type.convert(x, na.strings = na,
                                              as.is = TRUE),
    type_error = function(message) abort(message, "quarnex_error_type", call)
  )
}

# The result without the columns `setting` skips.
drop_skipped <- function(tables, setting) {
  skip <- setting$skip
  if (!length(skip)) return(tables)
  for (i in seq_along(tables)) {
    gone <- c(skip$.every, skip[[names(tables)[i]]])
    if (length(gone)) {
      keep <- !names(tables[[i]]) %in% gone
      if (!all(keep)) tables[[i]] <- tables[[i]][keep]
    }
  }
  tables
}

# Reports from several parts as one: their counts added, their first places
# kept in order up to the engine's 1000.
join_problems <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  out <- list(count = a$count + b$count)
  for (field in c("table", "column", "row", "value")) {
    out[[field]] <- c(a[[field]], b[[field]])[seq_len(min(
      1000, length(a$table) + length(b$table)))]
  }
  out
}

# One warning for the cells that did not fit their types and are NA.
warn_problems <- function(problems, call) {
  if (is.null(problems)) return(invisible())
  frame <- data.frame(table = problems$table, column = problems$column,
                      row = as.integer(problems$row), value = problems$value,
                      stringsAsFactors = FALSE)
  shown <- utils::head(frame, 5)
  value <- ifelse(nchar(shown$value) > 60,
                  paste0(substr(shown$value, 1, 60), "..."), shown$value)
  lines <- sprintf("table '%s', column '%s', row %d: '%s'", shown$table,
                   shown$column, shown$row, value)
  n <- problems$count
  warning(structure(
    class = c("quarnex_warning_problems", "quarnex_warning", "warning",
              "condition"),
    list(message = paste0(
      format(n, big.mark = ",", scientific = FALSE, trim = TRUE),
      if (n == 1) " cell does not fit its column's type and reads" else
        " cells do not fit their columns' types and read",
      " as NA", if (n > 5) "; the first 5",
      ":\n", paste0("* ", lines, collapse = "\n"),
      "\nThe condition's `problems` lists ",
      if (n > nrow(frame)) sprintf("the first %d", nrow(frame)) else
        if (n == 1) "it" else "them", "."),
      call = call, problems = frame)
  ))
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
