# The exact data frame process_xml() builds: a plain list with compact
# automatic row names, columns named exactly as given (repeats and the empty
# name allowed).
frame_list <- function(columns, names = base::names(columns),
                       rows = length(columns[[1]])) {
  names(columns) <- if (is.null(names)) character(length(columns)) else names
  structure(columns, row.names = c(NA_integer_, -as.integer(rows)),
            class = "data.frame")
}

frame <- function(..., .rows = NULL) {
  columns <- list(...)
  if (is.null(.rows)) frame_list(columns) else frame_list(columns, rows = .rows)
}

no_tables <- function() stats::setNames(list(), character())

substr_bytes <- function(x, from, to) rawToChar(charToRaw(x)[from:to])

# Wraps records in a root element.
dump <- function(...) paste0("<dump>", paste0(..., collapse = ""), "</dump>")

# The classes of an error of the package's C++ code, as its R functions
# raise it: its kind, "quarnex_error", then Rcpp's classes for the C++
# exception `type`.
cpp_error <- function(kind, type) {
  c(paste0("quarnex_error_", kind), "quarnex_error", type, "C++Error",
    "error", "condition")
}

# The error a call signals, or NULL when it succeeds.
error_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# A dump of random records drawn from a small pool of table and field names,
# with fields missing, repeated and reordered, together with the tables a
# correct flattening gives, worked out here directly from the records.
random_dump <- function(n_records, tables = c("a", "b", "c"),
                        fields = c("k_id", "x", "y", "index", "z_id", "w")) {
  records <- lapply(seq_len(n_records), function(i) {
    list(
      table = sample(tables, 1),
      fields = sample(fields, sample(0:8, 1), replace = TRUE),
      values = as.character(sample(-50:50, 8, replace = TRUE))
    )
  })
  text <- vapply(records, function(r) {
    cells <- sprintf("<%s>%s</%s>", r$fields, r$values[seq_along(r$fields)],
                     r$fields)
    sprintf("<%s>%s</%s>", r$table, paste0(cells, collapse = ""), r$table)
  }, "")

  table_names <- unique(vapply(records, `[[`, "", "table"))
  expected <- lapply(table_names, function(t) {
    mine <- Filter(function(r) r$table == t, records)
    columns <- mine[[1]]$fields
    for (r in mine[-1]) {
      columns <- c(columns, setdiff(unique(r$fields), columns))
    }
    is_id <- grepl("_id$", columns)
    cells <- lapply(is_id, function(id) {
      if (id) integer(length(mine)) else character(length(mine))
    })
    for (row in seq_along(mine)) {
      r <- mine[[row]]
      for (f in seq_along(r$fields)) {
        j <- match(r$fields[f], columns)
        value <- r$values[f]
        cells[[j]][row] <- if (is_id[j]) as.integer(value) else value
      }
    }
    frame_list(cells, sub("^index$", "index2", columns), length(mine))
  })
  list(text = dump(text), expected = stats::setNames(expected, table_names))
}

sample_path <- function() {
  system.file("extdata", "sample.xml", package = "quarnex")
}

sample_tables <- function() {
  marked_utf8(process_xml(
    readChar(sample_path(), file.size(sample_path()), useBytes = TRUE)
  ))
}

# The tables process_xml() gives, with their strings marked UTF-8 as
# read_xml_tables() marks them: the same bytes, which identical() then
# compares in any locale.
marked_utf8 <- function(tables) {
  mark <- function(x) {
    if (length(x)) Encoding(x) <- ifelse(validUTF8(x), "UTF-8", "unknown")
    x
  }
  out <- lapply(tables, function(t) {
    if (length(t)) names(t) <- mark(names(t))
    for (j in seq_along(t)) {
      if (is.character(t[[j]])) t[[j]] <- mark(t[[j]])
      if (is.factor(t[[j]])) levels(t[[j]]) <- mark(levels(t[[j]]))
    }
    t
  })
  if (length(out)) names(out) <- mark(names(tables)) else out <- tables
  out
}

fixture <- function(name) test_path("fixtures", name)

write_with <- function(con_fun, text, fileext) {
  path <- tempfile(fileext = fileext)
  con <- con_fun(path, "wb")
  writeBin(charToRaw(text), con)
  close(con)
  path
}

# The thread counts the expansion is tested at.
expand_thread_counts <- unique(test_threads(c(1L, 2L, 4L)))

# Evaluates `code` with expand_tkey() on `threads` threads and its
# threshold for threads lowered to one row, so that even a table of two rows
# is shared out among them.
with_threads <- function(threads, code) {
  old <- options(quarnex.threads = threads, quarnex.test_expand_min_rows = 1)
  on.exit(options(old))
  code
}
