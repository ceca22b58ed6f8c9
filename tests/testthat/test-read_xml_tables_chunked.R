# The chunked reader reads a file in parts (64 MB each, made tiny here by
# quarnex.test_part_bytes, so that a small dump spans many) and must hand
# over chunks that bind, table by table, into the full read.

# Every chunk handed over, as list(table, chunk, pos), in order.
chunks_of <- function(path, ..., part_bytes = 64) {
  got <- list()
  withr_options(list(quarnex.test_part_bytes = part_bytes), {
    out <- read_xml_tables_chunked(path, function(table, chunk, pos) {
      got[[length(got) + 1L]] <<- list(table = table, chunk = chunk, pos = pos)
      TRUE
    }, ...)
  })
  expect_null(out)
  got
}

# Chunks bound by position (column names may repeat), as rbind() would.
bind_chunks <- function(got, tables) {
  out <- lapply(tables, function(table) {
    parts <- lapply(Filter(function(g) g$table == table, got), `[[`, "chunk")
    kept <- attributes(parts[[1]])
    out <- lapply(seq_along(parts[[1]]), function(j) {
      unlist(lapply(parts, `[[`, j), use.names = FALSE)
    })
    attributes(out) <- kept
    attr(out, "row.names") <- c(NA_integer_, -sum(vapply(parts, nrow, 0L)))
    out
  })
  names(out) <- tables
  out
}

expect_chunks <- function(got, full, chunk_rows, label) {
  expect_same(bind_chunks(got, names(full)), full, label)
  for (table in names(full)) {
    mine <- Filter(function(g) g$table == table, got)
    rows <- vapply(mine, function(g) nrow(g$chunk), 0L)
    expect_same(vapply(mine, `[[`, 0L, "pos"),
                cumsum(c(1L, rows))[seq_along(rows)], label)
    expect_true(all(rows[-length(rows)] == chunk_rows), label)
    expect_true(rows[length(rows)] %in% seq_len(chunk_rows), label)
  }
}

test_that("chunks bind into the full read, whatever the types, parts and threads", {
  type_choices <- list("character", "guess", "factor",
                       list(t = c(a = "guess", k_id = "character"),
                            u = c(b = "factor"), .default = "guess"))
  for (seed in random_rounds(24)) {
    set.seed(seed)
    text <- random_typed_dump()
    path <- write_with(if (chance(0.3)) gzfile else file, text, ".xml")
    types <- type_choices[[seed %% length(type_choices) + 1L]]
    missing <- pick(c("fill", "na"))
    chunk_rows <- sample(c(1L, 2L, 5L, 1000L), 1L)
    full <- suppressWarnings(read_xml_tables(path, types = types,
                                             missing = missing))
    if (!length(full)) next
    tables <- if (chance(0.3)) sample(names(full), 1L)
    if (!is.null(tables)) full <- full[tables]
    with_engine(setting_for(seed), {
      got <- suppressWarnings(chunks_of(
        path, chunk_rows = chunk_rows, types = types, missing = missing,
        tables = tables, part_bytes = sample(c(1, 50, 400), 1L)))
    })
    expect_chunks(got, full, chunk_rows, sprintf("seed %d", seed))
    unlink(path)
  }
})

test_that("chunks of random dumps bind into the full read", {
  for (seed in random_rounds(16)) {
    set.seed(seed)
    text <- random_document(n_records = sample(1:40, 1L),
                            repeat_in_first = chance(0.5))
    path <- write_with(file, text, ".xml")
    full <- suppressWarnings(read_xml_tables(path))
    if (!length(full)) next
    with_engine(setting_for(seed), {
      got <- chunks_of(path, chunk_rows = 3L, part_bytes = 1)
    })
    expect_chunks(got, full, 3L, sprintf("seed %d", seed))
    unlink(path)
  }
})

test_that("a guessed column is guessed over every part", {
  # Each part alone would guess otherwise: logical, integer, all empty,
  # then text; and a column that turns double only in a later part.
  text <- typed_dump(t = list(
    a = c("T", "F", "", "NA", "1"),
    b = c("1", "2", "", "NA", "2.5"),
    c = c("", "", "", "", "x"),
    d = c("T", "NA", NA, "", "F")
  ))
  path <- write_with(file, text, ".xml")
  on.exit(unlink(path))
  for (missing in c("fill", "na")) {
    full <- read_xml_tables(path, types = "guess", missing = missing)
    withr_options(list(quarnex.test_batch_bytes = 1), {
      got <- chunks_of(path, chunk_rows = 2L, types = "guess",
                       missing = missing, part_bytes = 1)
    })
    expect_chunks(got, full, 2L, missing)
    expect_identical(vapply(full$t, typeof, ""),
                     c(a = "character", b = "double", c = "character",
                       d = "logical"))
  }
})

test_that("the callback stops the read, and its error ends it", {
  text <- dump(rep("<t><a>1</a></t>", 10))
  path <- write_with(file, text, ".xml")
  on.exit(unlink(path))
  withr_options(list(quarnex.test_batch_bytes = 1), {
    seen <- 0L
    read_xml_tables_chunked(path, function(table, chunk, pos) {
      seen <<- seen + 1L
      seen < 3L
    }, chunk_rows = 2L)
    expect_identical(seen, 3L)
    seen <- 0L
    withr_options(list(quarnex.test_part_bytes = 1), {
      read_xml_tables_chunked(path, function(table, chunk, pos) {
        seen <<- seen + 1L
        !identical(pos, 3L)
      }, chunk_rows = 2L)
    })
    expect_identical(seen, 2L)
    expect_error(
      read_xml_tables_chunked(path, function(...) stop("no room"),
                              chunk_rows = 2L),
      "no room"
    )
  })
})

test_that("bad arguments, connections and malformed dumps fail before any chunk", {
  path <- write_with(file, dump("<t><a>1</a></t><t><a>x</a></t>",
                                "<u><b>2</b></u>"), ".xml")
  bad <- write_with(file, "<dump><t><a>1</a></t><t>", ".xml")
  con <- file(path)
  on.exit({
    close(con)
    unlink(c(path, bad))
  })
  called <- FALSE
  note <- function(...) called <<- TRUE
  cases <- list(
    list(quote(read_xml_tables_chunked(con, note)), "quarnex_error_file"),
    list(quote(read_xml_tables_chunked(c(path, path), note)),
         "quarnex_error_file"),
    list(quote(read_xml_tables_chunked(path, "f")), "quarnex_error"),
    list(quote(read_xml_tables_chunked(path, note, chunk_rows = 0)),
         "quarnex_error"),
    list(quote(read_xml_tables_chunked(path, note, chunk_rows = 1.5)),
         "quarnex_error"),
    list(quote(read_xml_tables_chunked(path, note, tables = "v")),
         "quarnex_error_table"),
    list(quote(read_xml_tables_chunked(path, note, types = "date")),
         "quarnex_error"),
    list(quote(read_xml_tables_chunked(bad, note)), "rapidxml::parse_error")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
  }
  expect_false(called)
  # A cell that its type cannot read names its row within its table, as the
  # full read does, from whichever part it is in.
  expected <- error_of(read_xml_tables(path, types = list(t = c(a = "integer"))))
  withr_options(list(quarnex.test_batch_bytes = 1, quarnex.test_part_bytes = 1), {
    err <- error_of(read_xml_tables_chunked(path, note, chunk_rows = 1L,
                                            types = list(t = c(a = "integer"))))
  })
  expect_s3_class(err, "quarnex_error_type")
  expect_identical(conditionMessage(err), conditionMessage(expected))
})
