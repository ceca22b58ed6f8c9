# Synthetic inputs for the benchmarks, sourced by the other scripts.
#
# A dump looks like what a database export writes: an XML declaration, a
# root element, one indented element per record and one indented line per
# field. Each table has its own columns: its own "<table>_id", references to
# other tables ("<other>_id"), and text of several kinds (codes, names,
# cities, free comments, dates, amounts), with non-ASCII UTF-8 letters and
# character references ("&amp;", "&#233;", ...) among them. The records come
# in runs: a few consecutive records of one table, then a run of another,
# as exports that walk several tables at once produce them. About 5% of the
# fields are left out.
#
# Everything is built a chunk of records at a time with vectorised paste0(),
# so a 200 MB dump takes some seconds and its text is never held whole. One
# generation pass can feed several files at once (write_dumps()): each
# smaller dump is then the beginning of the larger ones, closed early, so the
# sizes of a series differ in length only, not in content.

# Values of the text columns. The pools mix ASCII with accented Latin,
# Greek, Cyrillic and CJK letters, and a few values carry the references
# that the parser must decode.
text_pools <- list(
  status = c("active", "closed", "pending", "résilié", "geprüft",
             "en attente", "suspendu", "ouvert", "保留", "ενεργό"),
  first = c("Anne", "José", "Zoë", "Björn", "Łukasz", "Chloé", "Jürgen",
            "Sofía", "Søren", "Ana", "Éric", "Noémie", "Dmitri", "Αλέξης",
            "Yūki", "Paul", "Marie", "Jean", "Luc", "Inès"),
  last = c("Dupont", "Müller", "Nuñez", "Ødegaard", "Dvořák", "Łęcki",
           "Martin", "Bernard", "Petit", "Durand", "Lefèvre", "Moreau",
           "García", "Øster", "Smith", "Иванов", "Καλλέργης", "Nakamura",
           "Thomas", "Robert"),
  city = c("Sète", "Besançon", "Zürich", "Kraków", "Århus", "São Paulo",
           "Malmö", "Łódź", "Αθήνα", "東京", "Москва", "Québec", "Lyon",
           "Nantes", "Brest", "Genève", "Köln", "Reykjavík", "Cádiz",
           "Plzeň"),
  word = c("meter", "reading", "estimated", "replaced", "the", "and",
           "for", "after", "visit", "réglé", "bâtiment", "coût", "über",
           "Straße", "façade", "naïve", "déjà", "rôle", "élève", "no",
           "access", "seal", "broken", "north", "wing", "level", "2",
           "see", "note", "ok"),
  entity = c("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#233;",
             "&#xE9;", "&#x263A;", "&#8364;", "&lt;b&gt;")
)

# Dates and amounts are drawn from pools formatted once, 50 000 of each:
# as many distinct values as a real column of them has, without formatting
# millions of them anew (sprintf() was a quarter of the generator's time).
# The pools have their own seed, so they do not move the dumps' draws.
formatted_pool <- local({
  pool <- NULL
  function() {
    if (is.null(pool)) {
      saved <- if (exists(".Random.seed", globalenv())) {
        get(".Random.seed", globalenv())
      }
      on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
              else assign(".Random.seed", saved, globalenv()))
      set.seed(99)
      n <- 50000L
      pool <<- list(
        date = sprintf("20%02d-%02d-%02dT%02d:%02d:00",
                       sample.int(24L, n, replace = TRUE),
                       sample.int(12L, n, replace = TRUE),
                       sample.int(28L, n, replace = TRUE),
                       sample.int(24L, n, replace = TRUE) - 1L,
                       sample.int(60L, n, replace = TRUE) - 1L),
        amount = sprintf("%.2f", round(rexp(n, 1 / 300), 2))
      )
    }
    pool
  }
})

text_value <- function(kind, n) {
  p <- text_pools
  pick <- function(x) x[sample.int(length(x), n, replace = TRUE)]
  switch(kind,
    status = pick(p$status),
    city = pick(p$city),
    name = {
      v <- paste(pick(p$first), pick(p$last))
      # A firm now and then: "Dupont &amp; Fils".
      firm <- runif(n) < 0.05
      v[firm] <- paste(pick(p$last)[firm], "&amp;", "Fils")
      v
    },
    comment = {
      # One to eight words, and a reference in one comment out of five.
      words <- sample.int(8L, n, replace = TRUE)
      v <- pick(p$word)
      for (k in 2:8) {
        longer <- words >= k
        v[longer] <- paste(v[longer], pick(p$word)[longer])
      }
      at <- runif(n) < 0.2
      v[at] <- paste(v[at], pick(p$entity)[at], pick(p$word)[at])
      v
    },
    date = pick(formatted_pool()$date),
    amount = pick(formatted_pool()$amount),
    index = as.character(sample.int(1000L, n, replace = TRUE)),
    stop("unknown text kind ", kind)
  )
}

# A table: its name, its column names, and the kind of each column ("own"
# for the table's id, "ref" for another table's id, else a text kind).
new_table <- function(name, columns, kinds) {
  list(name = name, columns = columns, kinds = kinds)
}

# The ordinary dump: 5 to 10 tables (the seed decides), each with its own
# id first, a few references and four to ten text columns; a column called
# "index" in about half of them, and in one at least. Table weights differ, so that some tables
# are large and some are small lookups, as in a real export.
ordinary_schema <- function(seed = 1) {
  set.seed(seed)
  pool <- c("site", "meter", "reading", "tariff", "customer", "invoice",
            "region", "contract", "device", "event")
  n <- sample(5:10, 1)
  names <- pool[seq_len(n)]
  kinds_pool <- c("status", "name", "city", "comment", "date", "amount")
  with_index <- runif(n) < 0.5
  with_index[sample.int(n, 1)] <- TRUE
  tables <- lapply(seq_len(n), function(i) {
    t <- names[i]
    refs <- sample(setdiff(names, t), sample(1:3, 1))
    n_text <- sample(4:10, 1)
    text_kinds <- sample(kinds_pool, n_text, replace = TRUE)
    text_names <- make.unique(text_kinds, sep = "_")
    columns <- c(paste0(t, "_id"), paste0(refs, "_id"), text_names)
    kinds <- c("own", rep("ref", length(refs)), text_kinds)
    if (with_index[i]) {
      columns <- append(columns, "index", 1L)
      kinds <- append(kinds, "index", 1L)
    }
    new_table(t, columns, kinds)
  })
  list(tables = tables, weights = rlnorm(n), mean_run = 8)
}

# One table of 1000 columns, 40% of them ids, one of them "index".
wide_schema <- function(n_cols = 1000) {
  kinds <- rep_len(c("ref", "status", "name", "ref", "city", "comment",
                     "date", "ref", "amount", "status"), n_cols)
  kinds[1] <- "own"
  columns <- ifelse(kinds %in% c("own", "ref"),
                    sprintf("f%04d_id", seq_len(n_cols)),
                    sprintf("f%04d_tx", seq_len(n_cols)))
  columns[2] <- "index"
  kinds[2] <- "index"
  list(tables = list(new_table("wide", columns, kinds)), weights = 1,
       mean_run = 1)
}

# 1000 tables of 4 to 12 columns each, in short runs.
many_schema <- function(n_tables = 1000, seed = 2) {
  set.seed(seed)
  names <- sprintf("tab%04d", seq_len(n_tables))
  kinds_pool <- c("ref", "status", "name", "city", "comment", "date",
                  "amount")
  tables <- lapply(names, function(t) {
    kinds <- c("own", sample(kinds_pool, sample(3:11, 1), replace = TRUE))
    columns <- ifelse(kinds %in% c("own", "ref"),
                      sprintf("c%02d_id", seq_along(kinds)),
                      sprintf("c%02d_tx", seq_along(kinds)))
    new_table(t, columns, kinds)
  })
  list(tables = tables, weights = rep(1, n_tables), mean_run = 3)
}

# `n` records of `table`, one string each, ids counting on from `first_id`;
# attribute "cells" is the number of fields present in each.
table_records <- function(table, n, first_id, missing) {
  fields <- vector("list", length(table$columns) + 2L)
  fields[[1L]] <- paste0("  <", table$name, ">\n")
  cells <- integer(n)
  for (j in seq_along(table$columns)) {
    kind <- table$kinds[j]
    value <- switch(kind,
      # as.character() writes 100000 as "1e+05", which no reader takes for
      # a whole number.
      own = sprintf("%.0f", first_id + seq_len(n)),
      ref = sprintf("%d", sample.int(100000L, n, replace = TRUE)),
      text_value(kind, n)
    )
    name <- table$columns[j]
    field <- paste0("    <", name, ">", value, "</", name, ">\n")
    absent <- runif(n) < missing
    field[absent] <- ""
    cells <- cells + !absent
    fields[[j + 1L]] <- field
  }
  fields[[length(fields)]] <- paste0("  </", table$name, ">\n")
  structure(do.call(paste0, fields), cells = cells)
}

# Writes one dump per entry of `paths`, of at least `bytes[i]` bytes each
# (to the record that crosses the mark), from one stream of records: every
# file holds the beginning of the same dump. Returns, per file, its path,
# size, number of records and number of cells present.
write_dumps <- function(paths, bytes, schema, missing = 0.05, seed = 1,
                        chunk_cells = 2e5) {
  stopifnot(length(paths) == length(bytes))
  set.seed(seed)
  head <- "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>\n"
  tail <- "</dump>\n"
  cons <- lapply(paths, file, open = "wb")
  open <- rep(TRUE, length(paths))
  on.exit(for (i in which(open)) close(cons[[i]]), add = TRUE)
  for (con in cons) writeChar(head, con, eos = NULL, useBytes = TRUE)
  written <- rep(nchar(head, "bytes"), length(paths))
  records <- cells <- numeric(length(paths))
  tables <- schema$tables
  next_id <- numeric(length(tables))
  weights <- schema$weights / sum(schema$weights)
  width <- mean(lengths(lapply(tables, `[[`, "columns")))
  while (any(open)) {
    # Runs of one table each, until the chunk is full.
    n_runs <- max(1L, ceiling(chunk_cells / width / schema$mean_run))
    run_table <- sample.int(length(tables), n_runs, replace = TRUE,
                            prob = weights)
    run_length <- 1L + stats::rgeom(n_runs, 1 / schema$mean_run)
    table_of <- rep.int(run_table, run_length)
    out <- character(length(table_of))
    out_cells <- numeric(length(table_of))
    for (t in unique(table_of)) {
      at <- which(table_of == t)
      r <- table_records(tables[[t]], length(at), next_id[t], missing)
      next_id[t] <- next_id[t] + length(at)
      out[at] <- r
      out_cells[at] <- attr(r, "cells")
    }
    sizes <- nchar(out, "bytes")
    ends <- cumsum(as.numeric(sizes))
    for (i in which(open)) {
      # The records that reach this file's size, and no more.
      need <- bytes[i] - written[i]
      last <- if (ends[length(ends)] < need) length(out) else
        which(ends >= need)[1]
      text <- paste(out[seq_len(last)], collapse = "")
      writeChar(text, cons[[i]], eos = NULL, useBytes = TRUE)
      written[i] <- written[i] + ends[last]
      records[i] <- records[i] + last
      cells[i] <- cells[i] + sum(out_cells[seq_len(last)])
      if (written[i] >= bytes[i]) {
        writeChar(tail, cons[[i]], eos = NULL, useBytes = TRUE)
        close(cons[[i]])
        open[i] <- FALSE
      }
    }
  }
  lapply(seq_along(paths), function(i) {
    list(path = paths[i], bytes = file.size(paths[i]), records = records[i],
         cells = cells[i])
  })
}

# A key table for expand_tkey(): `n_runs` runs of 0 to `max_length` periods
# each (12 on average), after random offsets.
generate_runs <- function(n_runs, max_length = 24L, seed = 1) {
  set.seed(seed)
  data.frame(
    key_id = sample.int(1e7L, n_runs, replace = TRUE),
    phase_id = sample.int(9L, n_runs, replace = TRUE),
    period_offset = sample.int(1e5L, n_runs, replace = TRUE) - 1L,
    length = sample.int(max_length + 1L, n_runs, replace = TRUE) - 1L
  )
}
