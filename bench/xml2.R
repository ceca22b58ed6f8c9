# Two ways of building quarnex's list of data frames with xml2 and base R.
#
# Both take the first field of a given name in each record, where quarnex
# keeps the later one; the generated dumps never repeat a field within a
# record, so the results are the same.

# What most people would write: per table, per column, the text of the
# first matching child of every record. Each xml_find_first() and
# xml_text() is an R-level call per record, for every column.
xml2_idiomatic <- function(text) {
  doc <- xml2::read_xml(text)
  records <- xml2::xml_children(xml2::xml_root(doc))
  record_table <- xml2::xml_name(records)
  tables <- unique(record_table)
  frames <- lapply(tables, function(table) {
    rows <- records[record_table == table]
    columns <- unique(xml2::xml_name(xml2::xml_children(rows)))
    frame <- lapply(columns, function(column) {
      value <- xml2::xml_text(xml2::xml_find_first(rows, column))
      if (endsWith(column, "_id")) {
        as_c_int(value)
      } else {
        value[is.na(value)] <- ""
        value
      }
    })
    as_frame(frame, columns, length(rows))
  })
  names(frames) <- tables
  frames
}

# The fastest xml2 route found: every field in one XPath query, and one
# pass each of xml_name() and xml_text() over all of them. How many fields
# each record holds (xml_length()) gives every field its record by run
# lengths; the rest is split(), match() and subscripting in base R, with no
# R-level loop over records or fields.
xml2_fast <- function(text) {
  doc <- xml2::read_xml(text)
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
      # The first of a record's fields of this name, as in the idiomatic
      # route.
      if (anyDuplicated(rows)) {
        first <- !duplicated(rows)
        cells <- cells[first]
        rows <- rows[first]
      }
      if (endsWith(columns[j], "_id")) {
        column <- integer(n_rows[t])
        column[rows] <- as_c_int(field_value[cells])
      } else {
        column <- character(n_rows[t])
        column[rows] <- field_value[cells]
      }
      frame[[j]] <- column
    }
    frames[[t]] <- as_frame(frame, columns, n_rows[t])
  }
  names(frames) <- tables
  frames
}

# A data frame as quarnex makes one: compact row names, "index" renamed.
as_frame <- function(columns, names, n_rows) {
  names[names == "index"] <- "index2"
  structure(columns, names = names, row.names = c(NA_integer_, -n_rows),
            class = "data.frame")
}

# Integers as C's atoi() reads them: leading white space, a sign, then digits
# up to the first other character, 0 without any (and for NA, a missing
# cell); beyond 32 bits the value saturates at +/-2147483647, as in quarnex.
# as.integer() alone would also accept "1e3", "0x1A" and "12.5" whole, so it
# is trusted only on plain numbers, which every generated id is.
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
