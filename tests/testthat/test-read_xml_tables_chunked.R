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

test_that("chunks of random dumps bind into the full read, and report what it reports", {
  for (seed in random_rounds(16)) {
    set.seed(seed)
    text <- random_document(n_records = sample(1:40, 1L),
                            repeat_in_first = chance(0.5))
    path <- write_with(file, text, ".xml")
    attributes <- chance(0.5)
    full <- with_warnings(read_xml_tables(path, attributes = attributes))
    if (!length(full$value)) next
    with_engine(setting_for(seed), {
      got <- with_warnings(chunks_of(path, chunk_rows = 3L, part_bytes = 1,
                                     attributes = attributes))
    })
    label <- sprintf("seed %d", seed)
    expect_chunks(got$value, full$value, 3L, label)
    expect_identical(lapply(got$warnings, conditionMessage),
                     lapply(full$warnings, conditionMessage), label = label)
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

test_that("chunks cut across parts keep their columns' classes, and factors their own levels", {
  # Tables interleaved in a random order, in parts of a few records each,
  # so that most chunks are joined from the ends of several parts.
  types <- list(t = c(d = "Date", w = "POSIXct", f = "factor", x = "double"),
                u = c(g = "factor", n = "guess", d = "Date"))
  for (seed in random_rounds(6)) {
    set.seed(seed)
    n <- sample(30:90, 2L)
    some <- function(x, n) ifelse(stats::runif(n) < 0.15, "", sample(x, n, TRUE))
    days <- format(as.Date("2020-01-01") + 0:40)
    path <- write_with(file, typed_dump(
      t = list(d = some(days, n[1]),
               w = some(paste(days, "10:20:30"), n[1]),
               f = some(c("a", "b", "c", "d"), n[1]),
               x = some(c("1.5", "2", "-3"), n[1])),
      u = list(g = some(c("p", "q", "r"), n[2]),
               n = some(c("1", "2", "30"), n[2]),
               d = some(days, n[2]))
    ), ".xml")
    if (chance(0.5)) {
      records <- strsplit(sub("^<dump>(.*)</dump>$", "\\1",
                              readLines(path)), "(?<=</[tu]>)", perl = TRUE)
      writeLines(dump(sample(records[[1]])), path)
    }
    full <- read_xml_tables(path, types = types)
    chunk_rows <- sample(c(1L, 7L, 25L), 1L)
    label <- sprintf("seed %d, %d rows a chunk", seed, chunk_rows)
    got <- chunks_of(path, chunk_rows = chunk_rows, types = types,
                     part_bytes = sample(c(1, 200, 900), 1L))
    for (table in names(full)) {
      chunks <- lapply(Filter(function(g) g$table == table, got), `[[`, "chunk")
      for (chunk in chunks) {
        expect_identical(lapply(chunk, class), lapply(full[[table]], class),
                         label = label)
        for (x in Filter(is.factor, chunk)) {
          expect_identical(levels(x), unique(as.character(x[!is.na(x)])),
                           label = label)
        }
      }
      bound <- lapply(seq_along(full[[table]]), function(j) {
        do.call(c, lapply(chunks, `[[`, j))
      })
      expect_identical(setNames(bound, names(full[[table]])),
                       as.list(full[[table]]), label = label)
    }
    unlink(path)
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
    list(quote(read_xml_tables_chunked(c(path, NA), note)),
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
    list(quote(read_xml_tables_chunked(path, note, attributes = "yes")),
         "quarnex_error_argument"),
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

# The parts a read in parts of `part_bytes` makes of a file.
parts_of <- function(path, part_bytes) {
  n <- 0L
  quarnex:::read_dump(path, NULL, 8 * 1024^2, NULL, FALSE, tables = NULL,
                      missing_na = FALSE, listing = FALSE, call = NULL,
                      parts = list(on_part = function(part) {
                        n <<- n + 1L
                        TRUE
                      }, part_bytes = part_bytes))
  n
}

# The full read, or the error it fails with.
outcome <- function(code) {
  tryCatch(suppressWarnings(code), quarnex_error = identity)
}

expect_same_outcome <- function(got, full, chunk_rows, label) {
  if (inherits(full, "condition")) {
    expect_s3_class(got, class(full)[1])
    expect_same(conditionMessage(got), conditionMessage(full), label)
  } else {
    expect_chunks(got, full, chunk_rows, label)
  }
}

test_that("random dumps in many parts bind into the full read, under every types and missing", {
  type_choices <- list(
    "character", "guess", "factor", "integer", "double", "logical",
    list(t = c(n = "guess", d = "double", x = "factor"),
         site = c(l = "logical", k_id = "guess", s = "character"),
         .default = "guess"))
  for (seed in 20292000 + seq_len(random_rounds(24))) {
    set.seed(seed)
    path <- dump_file(random_parted_dump())
    types <- type_choices[[seed %% length(type_choices) + 1L]]
    missing <- pick(c("fill", "na"))
    chunk_rows <- pick(c(1L, 3L, 1000L))
    part_bytes <- pick(c(64, 256, 1024))
    full <- outcome(read_xml_tables(path, types = types, missing = missing))
    got <- with_engine(setting_for(seed), outcome(chunks_of(
      path, chunk_rows = chunk_rows, types = types, missing = missing,
      part_bytes = part_bytes)))
    expect_same_outcome(got, full, chunk_rows,
                        sprintf("seed %d, parts of %g bytes", seed, part_bytes))
  }
})

test_that("whichever part widens a column, the chunks have the full read's types", {
  cases <- c(widening_cases, list(
    "integers, then a complex number" = c(rep("<t><a>1</a></t>", 3),
                                          "<t><a>1+2i</a></t>")))
  path <- dump_file(dump(unlist(cases[[1]])))
  # Every record a part of its own (and the text around the root too).
  expect_gte(parts_of(path, 1), length(cases[[1]]))
  for (name in names(cases)) {
    path <- dump_file(dump(cases[[name]]))
    for (types in list("guess", "character", "factor",
                       list(t = c(a = "guess"), u = c(c = "guess")))) {
      for (missing in c("fill", "na")) {
        label <- sprintf("%s, %s, missing = %s", name,
                         paste(unlist(types), collapse = " "), missing)
        full <- outcome(read_xml_tables(path, types = types, missing = missing))
        got <- outcome(chunks_of(path, chunk_rows = 2L, types = types,
                                 missing = missing, part_bytes = 1))
        expect_same_outcome(got, full, 2L, label)
      }
    }
  }
})

test_that("a file that changes between the passes fails, and says what changed", {
  records <- rep("<t><a>1</a></t>", 6)
  edits <- list(
    "a new column" = function(path) {
      cat("<t><zz>1</zz></t>\n", file = path, append = TRUE)
    },
    "a new table" = function(path) {
      writeLines(dump(c(records, "<v><a>1</a></v>")), path)
    },
    "rewritten at the same size" = function(path) {
      writeLines(dump(sub("1", "2", records)), path)
    }
  )
  # In parts of a record each, and in one part, which is read once.
  for (part_bytes in c(1, 1e6)) for (edit in names(edits)) {
    path <- dump_file(dump(records))
    # The first chunk comes once the first pass is over.
    err <- error_of(withr_options(list(quarnex.test_part_bytes = part_bytes), {
      first <- TRUE
      read_xml_tables_chunked(path, function(table, chunk, pos) {
        if (first) edits[[edit]](path)
        first <<- FALSE
        TRUE
      }, chunk_rows = 1L)
    }))
    label <- sprintf("%s, parts of %g bytes", edit, part_bytes)
    expect_s3_class(err, "quarnex_error_changed")
    expect_match(conditionMessage(err), "changed while it was read", label = label)
  }
})

test_that("what the first pass did not find is a change, found where the read meets it", {
  plan_of <- function(records, types = "character") {
    quarnex:::dump_plan(dump_file(dump(records)), NULL,
                        8 * 1024^2, NULL, FALSE,
                        quarnex:::types_setting(types, enc2utf8, NULL), NULL)
  }
  before <- c("<t><a>1</a><b>x</b></t>", "<t><a>2</a></t>", "<u><c>T</c></u>")
  cases <- list(
    list(c(before, "<t><zz>1</zz></t>"), "table 't' has a column 'zz'"),
    list(c(before, "<w><a>1</a></w>"), "it has a table 'w'"),
    list(c(before, "<t><a>3</a></t>"),
         "table 't' has more than the 2 rows the first pass found"),
    list(before[-2], "table 't' has 1 of the 2 rows the first pass found"),
    list(c("<t><a>1.5</a><b>x</b></t>", before[-1]),
         "table 't', column 'a', row 1 holds '1.5'", "guess"),
    list(c(before[1:2], "<u><c>yes</c></u>"),
         "table 'u', column 'c', row 1 holds 'yes'", "guess")
  )
  for (case in cases) {
    types <- if (length(case) > 2) case[[3]] else "character"
    plan <- plan_of(before, types)
    path <- dump_file(dump(case[[1]]))
    plan$states <- list(quarnex:::file_state(path))
    err <- error_of(withr_options(list(quarnex.test_part_bytes = 1),
      quarnex:::read_chunked(path, function(...) TRUE, 10L, NULL, 8 * 1024^2,
                             NULL, FALSE, NULL, "fill", types, NULL,
                             plan = plan)))
    expect_s3_class(err, "quarnex_error_changed")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
  }
})

test_that("several files in many parts bind into their full read, with or without id", {
  type_choices <- list(
    "character", "guess", "factor", "integer", "double",
    list(t = c(n = "guess", d = "double", x = "factor"),
         site = c(l = "logical", k_id = "guess", s = "character"),
         .default = "guess"))
  for (seed in 20302300 + seq_len(random_rounds(24))) {
    set.seed(seed)
    paths <- dump_files(random_parted_dump())
    types <- type_choices[[seed %% length(type_choices) + 1L]]
    missing <- pick(c("fill", "na"))
    id <- if (chance(0.7)) "file"
    chunk_rows <- pick(c(1L, 3L, 1000L))
    part_bytes <- pick(c(64, 256, 1024))
    full <- outcome(read_xml_tables(paths, types = types, missing = missing,
                                    id = id))
    tables <- if (!inherits(full, "condition") && length(full) > 1 &&
                  chance(0.3)) sample(names(full), 1L)
    if (!is.null(tables)) full <- full[tables]
    got <- with_engine(setting_for(seed), outcome(chunks_of(
      paths, chunk_rows = chunk_rows, types = types, missing = missing,
      id = id, tables = tables, part_bytes = part_bytes)))
    expect_same_outcome(got, full, chunk_rows, sprintf(
      "seed %d, %d files, parts of %g bytes", seed, length(paths),
      part_bytes))
  }
})

test_that("of several files, a failure names its file, and a later file's change is found", {
  good <- dump_file(dump("<t><a>1</a></t>", "<t><a>2</a></t>"))
  later <- dump_file(dump("<t><a>3</a></t>", "<t><a>x</a></t>"))
  broken <- write_with(file, "<dump><t><a>1</a></t><t>", ".xml")
  on.exit(unlink(broken), add = TRUE)
  called <- FALSE
  note <- function(...) called <<- TRUE
  # Malformed: found in the first pass, before any chunk.
  err <- error_of(read_xml_tables_chunked(c(good, broken), note))
  expect_s3_class(err, "rapidxml::parse_error")
  expect_identical(conditionMessage(err), conditionMessage(
    error_of(read_xml_tables(c(good, broken)))))
  expect_false(called)
  # A cell its type cannot read: the row within its file, as the full read
  # of the files names it.
  types <- list(t = c(a = "integer"))
  err <- withr_options(list(quarnex.test_part_bytes = 1), error_of(
    read_xml_tables_chunked(c(good, later), note, chunk_rows = 1L,
                            types = types)))
  expect_s3_class(err, "quarnex_error_type")
  expect_identical(conditionMessage(err), conditionMessage(
    error_of(read_xml_tables(c(good, later), types = types))))
  expect_match(conditionMessage(err), sprintf("row 2 of file '%s'", later),
               fixed = TRUE)
  # The second file changes while the first one's chunks are handed over.
  err <- error_of(read_xml_tables_chunked(c(good, later), function(...) {
    cat("<t><zz>1</zz></t>\n", file = later, append = TRUE)
  }, chunk_rows = 1L))
  expect_s3_class(err, "quarnex_error_changed")
  expect_match(conditionMessage(err), sprintf("file '%s' changed", later),
               fixed = TRUE)
  # A callback's own error is not made the file's.
  err <- error_of(read_xml_tables_chunked(c(good, good), function(...) {
    stop(structure(class = c("quarnex_error", "error", "condition"),
                   list(message = "mine", call = NULL)))
  }))
  expect_identical(conditionMessage(err), "mine")
})

test_that("a callback that cannot take (table, chunk, pos) fails before the read, showing that form", {
  path <- dump_file(dump("<t><a>1</a></t>"))
  cases <- list(
    list(function(x, pos) NULL, "it is `function(x, pos)` (as readr's"),
    list(function(table, chunk) NULL, "it is `function(table, chunk)`"),
    list(function(table, chunk, pos, extra) NULL,
         "it is `function(table, chunk, pos, extra)`"),
    list(function() NULL, "it is `function()`"),
    list("f", "`callback` must be a function of three arguments"),
    list(function(table, chunk, pos) NULL, NULL),
    list(function(...) NULL, NULL),
    list(function(x, ...) NULL, NULL),
    list(function(a, b, c, d = 1) NULL, NULL),
    list(paste, NULL),
    list(c, NULL)
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = " ")
    # A file that does not exist is found only once the read starts.
    err <- error_of(read_xml_tables_chunked(tempfile(), case[[1]]))
    if (is.null(case[[2]])) {
      expect_s3_class(err, "quarnex_error_file")
      expect_null(error_of(read_xml_tables_chunked(path, case[[1]])),
                  label = label)
      next
    }
    expect_s3_class(err, "quarnex_error_argument")
    expect_match(conditionMessage(err), "function(table, chunk, pos)",
                 fixed = TRUE, label = label)
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = label)
  }
})

test_that("attributes and the report of what the read could not put in a cell are the full read's, over every part and file", {
  cases <- c(list(none = character()), as.list(stats::setNames(unread_kinds,
                                                               unread_kinds)),
             list(all = unread_kinds))
  seed <- 20310000
  for (case in names(cases)) {
    for (attributes in c(FALSE, TRUE)) {
      for (n_files in c(1L, 3L)) {
        seed <- seed + 1L
        set.seed(seed)
        paths <- flawed_files(cases[[case]], n_files)
        id <- if (n_files > 1L && chance(0.5)) "file"
        tables <- if (chance(0.25)) pick(c("t", "u"))
        chunk_rows <- pick(c(1L, 3L, 1000L))
        part_bytes <- pick(c(1, 64, 256))
        label <- sprintf("%s, attributes = %s, %d files, seed %d", case,
                         attributes, n_files, seed)
        full <- with_warnings(read_xml_tables(
          paths, attributes = attributes, id = id, tables = tables))
        expected <- setdiff(cases[[case]], if (attributes) "attributes")
        # Each case holds what it is named for (in the tables read).
        if (is.null(tables)) {
          expect_identical(length(full$warnings),
                           as.integer(length(expected) > 0), label = label)
          if (length(expected)) {
            expect_setequal(full$warnings[[1]]$unread$kind, expected)
          }
        }
        chunks <- 0L
        got <- list()
        read <- with_engine(setting_for(seed), with_warnings(withr_options(
          list(quarnex.test_part_bytes = part_bytes),
          read_xml_tables_chunked(paths, function(table, chunk, pos) {
            got[[length(got) + 1L]] <<- list(table = table, chunk = chunk,
                                              pos = pos)
          }, chunk_rows = chunk_rows, attributes = attributes, id = id,
          tables = tables))))
        expect_chunks(got, full$value, chunk_rows, label)
        expect_identical(lapply(read$warnings, class),
                         lapply(full$warnings, class), label = label)
        expect_identical(lapply(read$warnings, conditionMessage),
                         lapply(full$warnings, conditionMessage), label = label)
        expect_identical(lapply(read$warnings, `[[`, "unread"),
                         lapply(full$warnings, `[[`, "unread"), label = label)
      }
    }
  }
})

test_that("the report over several files is the full read's, its kinds in the engine's order whatever order the files meet them in", {
  head <- "<?xml version='1.0'?>\n<!DOCTYPE dump [<!ENTITY e \"x\">]>\n"
  texts <- c(
    "<dump><t a='1'><v>1</v></t><t><v>a<e>1</e></v></t></dump>",
    paste0("<dump><t><v>1</v><v>2</v></t><t><k_id>7x</k_id><v>1</v></t>",
           "<u><w>b<e>2</e></w></u></dump>"),
    paste0(head, "<dump><t><v>&e;</v></t><t><k_id>A-1</k_id></t>",
           "<t a='2' b=''><v>1</v></t></dump><extra/>")
  )
  paths <- c(dump_file(texts[1]), dump_file(texts[2]), dump_file(texts[3]))
  for (files in list(paths, rev(paths), paths[c(3, 1)])) {
    full <- with_unread(read_xml_tables(files))$unread
    read <- with_unread(read_xml_tables_chunked(files, function(...) NULL))
    expect_identical(read$unread, full)
    expect_identical(full$kind, intersect(
      c("id", "nested", "overwritten", "after_root", "unexpanded",
        "attributes"), full$kind))
  }
  expect_identical(full$kind, c("id", "nested", "after_root", "unexpanded",
                                "attributes"))
  expect_identical(full$count, c(1, 1, 1, 1, 3))
})

test_that("the report comes once, after the last chunk, and covers what a stopped read read", {
  set.seed(20311000)
  paths <- flawed_files(unread_kinds, 2L)
  handed <- 0L
  at <- NULL
  withCallingHandlers(
    withr_options(list(quarnex.test_part_bytes = 64), read_xml_tables_chunked(
      paths, function(table, chunk, pos) handed <<- handed + 1L,
      chunk_rows = 2L)),
    quarnex_warning_unread = function(w) {
      at <<- c(at, handed)
      invokeRestart("muffleWarning")
    })
  expect_identical(at, handed)
  # Stopped at its first chunk, the read reports what it had read by then:
  # no more than the whole read, and the first places of what it met.
  full <- with_unread(read_xml_tables(paths))$unread
  stopped <- with_unread(withr_options(
    list(quarnex.test_part_bytes = 64),
    read_xml_tables_chunked(paths, function(...) FALSE, chunk_rows = 1L)))
  part <- stopped$unread
  expect_true(all(part$kind %in% full$kind))
  seen <- match(part$kind, full$kind)
  expect_true(all(part$count <= full$count[seen]))
  expect_identical(part$place, full$place[seen])
  expect_lt(sum(part$count), sum(full$count))
})

# The threads of this process, where the system lists them. A thread that
# was joined can stay listed for a moment after, until the system has
# reaped it; `settled_on` waits up to a second for the count to come to it.
process_threads <- function(settled_on = NULL) {
  if (!dir.exists("/proc/self/task")) return(NA_integer_)
  count <- function() length(list.files("/proc/self/task"))
  n <- count()
  for (i in seq_len(if (is.null(settled_on)) 0L else 100L)) {
    if (n == settled_on) break
    Sys.sleep(0.01)
    n <- count()
  }
  n
}

test_that("the next part read while the callback runs changes nothing handed over, nor where the read stops or fails", {
  # Row 150 of t is the one cell its type cannot read, many parts in.
  a <- as.character(1:200)
  a[150] <- "x"
  path <- dump_file(dump(sprintf("<t><a>%s</a><b>%d</b></t>", a, 1:200)))
  types <- list(t = c(a = "integer"))
  expected <- error_of(read_xml_tables(path, types = types))
  # Every call of the callback, and how the read ended.
  read_with <- function(threads, callback) {
    seen <- integer()
    before <- process_threads()
    err <- error_of(withr_options(list(quarnex.test_part_bytes = 300,
                                       quarnex.test_batch_bytes = 40), {
      read_xml_tables_chunked(path, function(table, chunk, pos) {
        seen <<- c(seen, pos)
        callback(pos)
      }, chunk_rows = 1L, types = types, threads = threads)
    }))
    # The read's threads are all joined by the time it returns.
    expect_identical(process_threads(settled_on = before), before)
    list(seen = seen, error = err,
         message = if (!is.null(err)) conditionMessage(err))
  }
  callbacks <- list(
    slow = function(pos) {
      Sys.sleep(0.002)
      TRUE
    },
    stops = function(pos) pos < 3L,
    fails = function(pos) if (pos == 3L) stop("no room") else TRUE
  )
  for (name in names(callbacks)) {
    one <- read_with(1L, callbacks[[name]])
    for (threads in c(2L, 8L)) {
      many <- read_with(threads, callbacks[[name]])
      label <- sprintf("%s, %d threads", name, threads)
      expect_identical(many$seen, one$seen, label = label)
      expect_identical(class(many$error), class(one$error), label = label)
      expect_identical(many$message, one$message, label = label)
    }
    if (name == "slow") {
      # Every row before the bad one's part is handed over, none after it.
      expect_identical(one$message, conditionMessage(expected))
      expect_true(length(one$seen) > 100 && max(one$seen) < 150)
    } else {
      expect_identical(one$seen, 1:3, label = name)
      expect_identical(one$message, if (name == "fails") "no room")
    }
  }
})

test_that("a record nesting deeper than a worker takes, parts after the first, reads as the full read does", {
  deep <- paste0(strrep("<x>", 300), "y", strrep("</x>", 300))
  records <- sprintf("<t><a>%d</a><b>%s</b></t>", 1:60,
                     ifelse(1:60 %% 20 == 0, deep, "z"))
  path <- dump_file(dump(records))
  full <- with_warnings(read_xml_tables(path))
  for (threads in c(1L, 8L)) {
    got <- with_warnings(chunks_of(path, chunk_rows = 7L, part_bytes = 500,
                                   threads = threads))
    label <- sprintf("%d threads", threads)
    expect_chunks(got$value, full$value, 7L, label)
    expect_identical(lapply(got$warnings, conditionMessage),
                     lapply(full$warnings, conditionMessage), label = label)
  }
})

# ---- a dump that fits in one part ----------------------------------------

# `name` of the package's namespace as `value` while `code` runs.
with_replaced <- function(name, value, code) {
  ns <- asNamespace("quarnex")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  code
}

# All that a read in parts shows its caller: every chunk in order, with its
# table and `pos`; every warning and message and the error, by class and
# text; and how many times the engine read the file.
handover <- function(read) {
  chunks <- list()
  warnings <- list()
  reads <- 0L
  engine_read <- quarnex:::read_dump
  error <- with_replaced("read_dump", function(...) {
    reads <<- reads + 1L
    engine_read(...)
  }, tryCatch(withCallingHandlers(
    read(function(table, chunk, pos) {
      chunks[[length(chunks) + 1L]] <<- list(table, chunk, pos)
      TRUE
    }),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- list(class(w), conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      warnings[[length(warnings) + 1L]] <<- list(class(m), conditionMessage(m))
      invokeRestart("muffleMessage")
    }), error = function(e) list(class(e), conditionMessage(e))))
  list(chunks = chunks, warnings = warnings,
       error = if (!is.null(error)) error, reads = reads)
}

# The read as it is, and as a read in two passes makes it.
one_pass_and_two <- function(read) {
  list(one = handover(read),
       two = with_replaced("read_one_part", function(...) NULL, handover(read)))
}

expect_same_handover <- function(both, label) {
  keys <- c("chunks", "warnings", "error")
  expect_identical(both$one[keys], both$two[keys], label = label)
}

test_that("a dump that fits in one part is read once, and hands over what two passes hand over", {
  type_choices <- list(
    "character", "guess", "factor", "integer",
    list(t = c(n = "guess", d = "double", x = "factor"),
         site = c(l = "logical", k_id = "guess", s = "character"),
         .default = "guess"))
  for (seed in 20301000 + seq_len(random_rounds(24))) {
    set.seed(seed)
    text <- random_parted_dump()
    # Some documents end early, or hold a table the tables asked for lack.
    if (chance(0.1)) text <- substr(text, 1L, nchar(text) - sample(3:30, 1L))
    path <- write_with(if (chance(0.3)) gzfile else file, enc2utf8(text),
                       ".xml")
    present <- unique(regmatches(text, gregexpr("(?<=\n<)[^>/!]+", text,
                                                perl = TRUE))[[1]])
    tables <- if (chance(0.4)) {
      c(sample(present, sample(length(present), 1L)),
        if (chance(0.15)) "nowhere")
    }
    args <- list(
      chunk_rows = pick(c(1L, 3L, 1000L)),
      types = type_choices[[seed %% length(type_choices) + 1L]],
      missing = pick(c("fill", "na")), tables = tables,
      n_max = if (chance(0.25)) pick(c(2, 7)) else Inf,
      col_select = if (chance(0.25)) c("s", "k_id", "n"),
      id = if (chance(0.25)) "file",
      attributes = chance(0.5),
      type_errors = pick(c("error", "na")),
      name_repair = pick(c("minimal", "unique")))
    both <- one_pass_and_two(function(callback) {
      do.call(read_xml_tables_chunked, c(list(path, callback), args))
    })
    label <- sprintf("seed %d", seed)
    expect_same_handover(both, label)
    if (is.null(both$one$error)) {
      expect_identical(both$one$reads, 1L, label = label)
      expect_identical(both$two$reads, 2L, label = label)
    }
    unlink(path)
  }
})

test_that("a text of more than one part, in a file of less, is read in passes", {
  # Compressed, or latin1 that grows into UTF-8: only the read tells the
  # text's size. Parts around that size end before its last records, at
  # them, or past them.
  records <- sprintf("<t><a>%d</a><b>%s</b></t><u><c>caf\xe9 %d</c></u>",
                     1:40, strrep("\xe9", 1:40 %% 7), 1:40)
  text <- paste0("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n",
                 dump(records))
  latin1 <- tempfile(fileext = ".xml")
  writeBin(charToRaw(text), latin1)
  gz <- write_with(gzfile, text, ".xml.gz")
  on.exit(unlink(c(latin1, gz)))
  utf8_bytes <- nchar(enc2utf8(iconv(text, "latin1", "UTF-8")), "bytes")
  for (path in c(latin1, gz)) {
    size <- file.size(path)
    for (part in unique(round(c(size, (utf8_bytes + size) / 2,
                                 utf8_bytes - 20, utf8_bytes, utf8_bytes + 5)))) {
      if (part < size) next
      label <- sprintf("%s, parts of %d bytes", basename(path), part)
      both <- withr_options(list(quarnex.test_part_bytes = part),
                            one_pass_and_two(function(callback) {
        read_xml_tables_chunked(path, callback, chunk_rows = 6L,
                                types = "guess")
      }))
      expect_same_handover(both, label)
      expect_gte(length(both$one$chunks), 14L)
    }
  }
})

test_that("a load of a dump that fits in one part reads it once, and writes what two passes write", {
  skip_if_not_installed("RSQLite")
  for (seed in 20302000 + seq_len(random_rounds(6))) {
    set.seed(seed)
    path <- dump_file(random_parted_dump(complex = FALSE))
    types <- pick(c("character", "guess"))
    load <- function() {
      db <- sqlite_file()
      reads <- 0L
      engine_read <- quarnex:::read_dump
      out <- with_replaced("read_dump", function(...) {
        reads <<- reads + 1L
        engine_read(...)
      }, with_warnings(write_xml_tables(path, db$conn, chunk_rows = 4L,
                                        types = types)))
      tables <- DBI::dbListTables(db$conn)
      list(value = out$value,
           warnings = lapply(out$warnings, conditionMessage),
           tables = lapply(stats::setNames(nm = sort(tables)),
                           function(name) db_table(db$conn, name)),
           reads = reads)
    }
    one <- load()
    two <- with_replaced("read_one_part", function(...) NULL, load())
    label <- sprintf("seed %d", seed)
    keys <- c("value", "warnings", "tables")
    expect_identical(one[keys], two[keys], label = label)
    expect_identical(c(one$reads, two$reads), c(1L, 2L), label = label)
  }
})
