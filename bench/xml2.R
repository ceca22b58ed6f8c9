# xml2 as a competitor: the same list of data frames as quarnex, built the
# way an R user would with xml2's vectorised functions and base R.
#
# Two XPath queries fetch every record and every field in document order;
# xml_length() says how many fields each record has, so each field's record,
# table and row follow from rep() and order() without a loop over records.
# Each table's columns are its field names in order of first appearance,
# which is how quarnex orders them when no name repeats within a record (as
# in every generated dump). Sourced by run.R; run directly, one measured call
# per process (child.R).

xml2_read <- function(path) xml2_tables(xml2::read_xml(path))

xml2_parse <- function(text) {
  if (length(text) != 1L) text <- paste(text, collapse = "")
  xml2_tables(xml2::read_xml(text))
}

xml2_tables <- function(doc) {
  records <- xml2::xml_find_all(doc, "/*/*")
  fields <- xml2::xml_find_all(doc, "/*/*/*")
  record_table <- xml2::xml_name(records)
  n_fields <- xml2::xml_length(records)
  field_name <- xml2::xml_name(fields)
  field_value <- xml2::xml_text(fields)
  rm(records, fields)

  tables <- unique(record_table)
  table_of <- match(record_table, tables)
  n_rows <- tabulate(table_of, length(tables))
  # A record's row in its table: its rank among that table's records.
  row_of <- integer(length(table_of))
  row_of[order(table_of, method = "radix")] <- sequence(n_rows)

  field_record <- rep.int(seq_along(n_fields), n_fields)
  by_table <- split(seq_along(field_record),
                    factor(table_of[field_record], levels = seq_along(tables)))

  frames <- vector("list", length(tables))
  for (t in seq_along(tables)) {
    at <- by_table[[t]]
    names_here <- field_name[at]
    columns <- unique(names_here)
    by_column <- split(at, factor(names_here, levels = columns))
    frame <- vector("list", length(columns))
    for (j in seq_along(columns)) {
      cells <- by_column[[j]]
      rows <- row_of[field_record[cells]]
      if (endsWith(columns[j], "_id")) {
        column <- integer(n_rows[t])
        column[rows] <- as_c_int(field_value[cells])
      } else {
        column <- character(n_rows[t])
        column[rows] <- field_value[cells]
      }
      frame[[j]] <- column
    }
    columns[columns == "index"] <- "index2"
    frames[[t]] <- structure(frame, names = columns,
                             row.names = c(NA_integer_, -n_rows[t]),
                             class = "data.frame")
  }
  names(frames) <- tables
  frames
}

# Integers as C's atoi() reads them: leading white space, a sign, then digits
# up to the first other character, 0 without any; beyond 32 bits the value
# saturates at +/-2147483647, as in quarnex. as.integer() alone would also
# accept "1e3", "0x1A" and "12.5" whole, so it is trusted only on plain
# numbers, which every generated id is.
as_c_int <- function(x) {
  plain <- grepl("^-?[0-9]{1,9}$", x, perl = TRUE)
  out <- integer(length(x))
  out[plain] <- as.integer(x[plain])
  if (!all(plain)) {
    digits <- sub("^[[:space:]]*([-+]?[0-9]*).*$", "\\1", x[!plain],
                  perl = TRUE)
    value <- suppressWarnings(as.numeric(digits))
    value[is.na(value)] <- 0
    out[!plain] <- as.integer(pmin(pmax(value, -2147483647), 2147483647))
  }
  out
}

if (sys.nframe() == 0L) {
  here <- dirname(sub("^--file=", "",
                      grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "child.R"))
  loadNamespace("xml2")
  run_child(here, list(read = xml2_read, parse = xml2_parse))
}
