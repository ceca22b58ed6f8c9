# A stand-in for the engine's chunked reader, to be deleted when that one
# lands: the same arguments and the same calls of `callback`, made from a
# whole read. It holds the whole dump's tables, so it shows nothing of the
# real reader's memory or time. The full slices of the tables take turns
# (the last table first), and each table's last slice comes at the end, so
# that the code it serves depends on no order of the tables.
read_xml_tables_chunked <- function(file, callback, chunk_rows = 10000,
                                    entry = NULL, chunk_size = 8 * 1024^2,
                                    threads = NULL, progress = show_progress(),
                                    tables = NULL, missing = c("fill", "na"),
                                    types = "character") {
  call <- sys.call()
  if (inherits(file, "connection")) {
    abort("`file` must be a path: a connection cannot be read twice",
          "quarnex_error_file", call)
  }
  if (!is.function(callback)) {
    abort("`callback` must be a function", call = call)
  }
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1 ||
      !is.finite(chunk_rows) || chunk_rows < 1 ||
      chunk_rows != trunc(chunk_rows)) {
    abort("`chunk_rows` must be a whole number of at least 1", call = call)
  }
  args <- list(file, entry = entry, chunk_size = chunk_size,
               threads = threads, progress = progress, tables = tables,
               missing = missing)
  if ("types" %in% names(formals(read_xml_tables))) {
    args$types <- types
  } else if (!identical(types, "character")) {
    abort("`types` needs the typed reader", call = call)
  }
  whole <- do.call(read_xml_tables, args)
  slices <- do.call(rbind, lapply(seq_along(whole), function(i) {
    n <- nrow(whole[[i]])
    from <- seq.int(1, n, by = chunk_rows)
    data.frame(table = i, from = from, to = pmin(from + chunk_rows - 1, n),
               turn = seq_along(from), last = from + chunk_rows - 1 >= n)
  }))
  if (is.null(slices)) return(invisible(NULL))
  slices <- slices[order(slices$last, slices$turn, -slices$table), ]
  for (k in seq_len(nrow(slices))) {
    s <- slices[k, ]
    x <- whole[[s$table]]
    rows <- s$from:s$to
    chunk <- lapply(x, function(column) {
      part <- column[rows]
      if (is.factor(part)) {
        values <- as.character(part)
        part <- factor(values, levels = unique(values[!is.na(values)]))
      }
      part
    })
    chunk <- structure(chunk, names = names(x),
                       row.names = c(NA_integer_, -length(rows)),
                       class = "data.frame")
    if (identical(callback(names(whole)[s$table], chunk, s$from), FALSE)) {
      break
    }
  }
  invisible(NULL)
}
