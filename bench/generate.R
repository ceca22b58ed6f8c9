# Synthetic inputs for the benchmarks, sourced by the other scripts.
#
# A dump is built column by column with vectorised paste0(), so even the
# 75 MB case takes a few seconds to make. Every table and column name has the
# same width whatever the number of tables or columns ("t0001", "c0001_id",
# "c0002_tx"), and values are drawn from the same distributions, so two dumps
# with the same number of cells have nearly the same number of bytes: when
# the time per cell changes between them, the parser's byte cost is not what
# changed.

# The records of a dump, one string per record, with `n_rows` records in all
# (not per table) and the number of cells present as attribute "cells".
# `interleave` decides which table each record belongs to: "roundrobin"
# cycles through the tables, "blocks" writes each table's records together,
# "random" draws the table of every record. Each of the
# `n_cols` fields of a record is left out with probability `missing`; about
# `id_share` of the columns end in "_id" and hold integers; `entity_share` of
# the text values carry character references such as "&amp;". With
# `index_column`, the second column of every table is called "index".
dump_records <- function(n_rows, n_tables = 3, n_cols = 8,
                         interleave = c("roundrobin", "blocks", "random"),
                         missing = 0.1, id_share = 0.4, entity_share = 0.1,
                         index_column = TRUE, seed = 1) {
  interleave <- match.arg(interleave)
  stopifnot(n_rows >= 1, n_tables >= 1, n_cols >= 1, n_tables <= 9999,
            n_cols <= 9999, missing >= 0, missing < 1)
  set.seed(seed)

  table_of <- switch(interleave,
    roundrobin = (seq_len(n_rows) - 1L) %% n_tables + 1L,
    blocks = sort((seq_len(n_rows) - 1L) %% n_tables + 1L),
    random = sample.int(n_tables, n_rows, replace = TRUE)
  )
  table_names <- sprintf("t%04d", seq_len(n_tables))

  # Spreads the id columns evenly, the first column always among them.
  j <- seq_len(n_cols)
  is_id <- ceiling(j * id_share) != ceiling((j - 1) * id_share)
  column_names <- sprintf(ifelse(is_id, "c%04d_id", "c%04d_tx"),
                          seq_len(n_cols))
  if (index_column && n_cols >= 2) column_names[2] <- "index"

  words <- c("Lyon", "Nantes", "Brest", "Arles", "Quimper", "Dax", "Niort",
             "Tulle", "Albi", "Sète", "north", "south", "plain", "hill")
  # Each reference, with what it reads as once parsed, as both parsers must.
  entities <- c("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#233;",
                "&#x263A;")

  # One paste0() over all the pieces of a record, tags included, so that no
  # string per cell is ever made: R interns every string it creates, and
  # millions of short-lived ones would cost more than the rest of the work.
  tag <- table_names[table_of]
  pieces <- vector("list", 3L * n_cols + 2L)
  pieces[[1L]] <- paste0("<", tag, ">")
  n_cells <- 0
  for (j in seq_len(n_cols)) {
    if (is_id[j]) {
      value <- as.character(sample.int(1e6L, n_rows, replace = TRUE) -
                              ifelse(runif(n_rows) < 0.01, 1e6L, 0L))
    } else {
      value <- paste(sample(words, n_rows, replace = TRUE),
                     sample(words, n_rows, replace = TRUE))
      with_entity <- runif(n_rows) < entity_share
      value[with_entity] <- paste(
        value[with_entity],
        sample(entities, sum(with_entity), replace = TRUE),
        sample(words, sum(with_entity), replace = TRUE)
      )
    }
    absent <- runif(n_rows) < missing
    n_cells <- n_cells + sum(!absent)
    value[absent] <- ""
    pieces[[3L * j - 1L]] <- ifelse(absent, "",
                                    paste0("<", column_names[j], ">"))
    pieces[[3L * j]] <- value
    pieces[[3L * j + 1L]] <- ifelse(absent, "",
                                    paste0("</", column_names[j], ">"))
  }
  pieces[[3L * n_cols + 2L]] <- paste0("</", tag, ">")
  structure(do.call(paste0, pieces), cells = n_cells)
}

# The whole dump as a character vector of lines, which process_xml() takes
# as pieces of one text.
generate_dump <- function(...) {
  records <- dump_records(...)
  structure(c("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<dump>",
              paste0("  ", records), "</dump>"),
            cells = attr(records, "cells"))
}

# Writes a dump to `path` and returns its size in bytes and its number of
# cells (field elements actually present).
write_dump <- function(path, ...) {
  lines <- generate_dump(...)
  writeLines(lines, path, useBytes = TRUE)
  list(path = path, bytes = file.size(path), cells = attr(lines, "cells"))
}

# A key table for expand_tkey(): `n_runs` runs of 0 to `max_length` periods
# each, after random offsets.
generate_runs <- function(n_runs, max_length = 24L, seed = 1) {
  set.seed(seed)
  data.frame(
    key_id = sample.int(1e7L, n_runs, replace = TRUE),
    phase_id = sample.int(9L, n_runs, replace = TRUE),
    period_offset = sample.int(1e5L, n_runs, replace = TRUE) - 1L,
    length = sample.int(max_length + 1L, n_runs, replace = TRUE) - 1L
  )
}
