# Loads by workers (write_xml_tables() with `connect`) against the load of
# the same files by one process: the same tables, columns, types and rows,
# whatever order the workers wrote them in.

with_future_plan <- function(strategy, code, ...) {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  code
}

column_types <- function(conn, name) {
  if (inherits(conn, "PqConnection")) {
    got <- DBI::dbGetQuery(conn, paste(
      "SELECT column_name, data_type FROM information_schema.columns",
      "WHERE table_name = $1 ORDER BY ordinal_position"), params = list(name))
    return(stats::setNames(got$data_type, got$column_name))
  }
  got <- DBI::dbGetQuery(conn, sprintf("PRAGMA table_info(%s)",
                                       DBI::dbQuoteIdentifier(conn, name)))
  stats::setNames(got$type, got$name)
}

sorted_rows <- function(conn, name) {
  x <- DBI::dbReadTable(conn, name)
  if (!nrow(x)) return(x)
  x <- x[do.call(order, c(unname(as.list(x)), list(na.last = TRUE))), ,
         drop = FALSE]
  rownames(x) <- NULL
  x
}

# The tables that `one` (the mapping of a load by one process) and `many`
# (that of a load by workers) name hold the same columns, types and rows.
expect_same_load <- function(conn, one, many, label) {
  one <- unique(one[!is.na(one$db_table), c("table", "db_table")])
  many <- unique(many[!is.na(many$db_table), c("table", "db_table")])
  expect_identical(many$table, one$table, label = label)
  for (i in seq_len(nrow(one))) {
    a <- one$db_table[i]
    b <- many$db_table[i]
    expect_identical(column_types(conn, b), column_types(conn, a),
                     label = paste(label, "table", one$table[i], "types"))
    expect_identical(sorted_rows(conn, b), sorted_rows(conn, a),
                     label = paste(label, "table", one$table[i], "rows"))
  }
}

# What a random dump could not put in a cell is told by each file's load
# by workers; the warning of types for what the dump lacks is told once, as
# by one process.
load_both_ways <- function(db, paths, prefix, connect = db$connect, ...) {
  told <- list(one = character(), many = character())
  load <- function(way, code) {
    withCallingHandlers(code, quarnex_warning_unread = function(w) {
      invokeRestart("muffleWarning")
    }, quarnex_warning_type = function(w) {
      told[[way]] <<- c(told[[way]], conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }
  one <- load("one", write_xml_tables(
    paths, db$conn, prefix = paste0(prefix, "one_"), id = "file", ...))
  many <- load("many", write_xml_tables(
    paths, connect = connect, prefix = paste0(prefix, "many_"), id = "file",
    ...))
  expect_identical(told$many, told$one)
  list(one = one, many = many)
}

# A connection for a worker, which has none of the tests' helpers.
postgres_connector <- function(db) {
  host <- postgres_state$dir
  dbname <- db$name
  local(function() {
    DBI::dbConnect(RPostgres::Postgres(), host = host, user = "postgres",
                   dbname = dbname)
  }, envir = list2env(list(host = host, dbname = dbname),
                      parent = globalenv()))
}

test_that("a load by one worker gives the tables a load by one process gives, over random dumps", {
  db <- sqlite_file()
  type_choices <- list("character", "guess",
                       list(t = c(n = "guess", x = "factor"),
                            .default = "guess"))
  with_future_plan(future::sequential, {
    for (seed in 25200 + seq_len(random_rounds(8))) {
      set.seed(seed)
      paths <- dump_files(random_parted_dump(complex = FALSE))
      types <- type_choices[[seed %% length(type_choices) + 1L]]
      label <- sprintf("seed %d, %d files", seed, length(paths))
      both <- load_both_ways(db, paths, sprintf("r%d_", seed), types = types,
                             missing = pick(c("fill", "na")),
                             chunk_rows = pick(c(1, 4, 1e4)))
      expect_true(all(both$many$ok), label = label)
      expect_identical(sum(both$many$rows),
                       sum(vapply(unique(stats::na.omit(
                         both$one$db_table)), function(name) {
                           DBI::dbGetQuery(db$conn, sprintf(
                             "SELECT count(*) AS n FROM %s",
                             DBI::dbQuoteIdentifier(db$conn, name)))$n
                         }, 0)), label = label)
      expect_same_load(db$conn, both$one, attr(both$many, "mapping"), label)
    }
  })
})

test_that("columns typed over all the files, though no file alone gives that type", {
  db <- sqlite_file()
  # Logicals in one file and integers in another are text over both; the
  # files alone would make them logical and integer.
  paths <- c(dump_file("<d><t><a>T</a><b>1</b></t></d>"),
             dump_file("<d><t><a>1</a><b>2.5</b></t><u><c>x</c></u></d>"))
  with_future_plan(future::sequential, {
    both <- load_both_ways(db, paths, "", types = "guess")
  })
  expect_identical(column_types(db$conn, "many_t"),
                   c(file = "TEXT", a = "TEXT", b = "REAL"))
  expect_same_load(db$conn, both$one, attr(both$many, "mapping"), "two files")
})

# A good dump, a malformed one and another good one; the malformed one
# mended afterwards.
failing_set <- function(env = parent.frame()) {
  paths <- c(dump_file("<d><t><a>1</a></t><t><a>2</a></t></d>", env),
             dump_file("<d><t><a>3</a></t><t><a>4</a>", env),
             dump_file("<d><t><a>5</a></t><u><b>x</b></u></d>", env))
  list(paths = paths, mend = function() {
    writeLines("<d><t><a>3</a></t><t><a>4</a></t></d>", paths[2])
  })
}

expect_failed_then_mended <- function(db, set, connect = db$connect, ...) {
  expect_warning(
    first <- write_xml_tables(set$paths, connect = connect, id = "file",
                              types = "guess", ...),
    "1 of 3 files did not load", class = "quarnex_warning_failed_files")
  expect_identical(first$ok, c(TRUE, FALSE, TRUE))
  expect_match(first$error[2], basename(set$paths[2]), fixed = TRUE)
  expect_identical(first$rows, c(2, 0, 2))
  t <- DBI::dbReadTable(db$conn, "t")
  expect_setequal(t$file, set$paths[-2])
  expect_identical(sort(t$a), c(1L, 2L, 5L))

  # A reload without skip_loaded is refused, as the tables exist.
  expect_error(write_xml_tables(set$paths, connect = connect, id = "file"),
               class = "quarnex_error_exists")
  set$mend()
  second <- expect_silent(write_xml_tables(
    set$paths, connect = connect, id = "file", types = "guess",
    skip_loaded = TRUE, ...))
  expect_identical(second$skipped, c(TRUE, FALSE, TRUE))
  expect_identical(second$rows, c(0, 2, 0))
  third <- write_xml_tables(set$paths, connect = connect, id = "file",
                            types = "guess", skip_loaded = TRUE, ...)
  expect_true(all(third$skipped))
  t <- DBI::dbReadTable(db$conn, "t")
  expect_identical(sort(t$a), c(1L, 2L, 3L, 4L, 5L))
  expect_identical(as.vector(table(t$file)[set$paths]), c(2L, 2L, 1L))
  expect_identical(DBI::dbReadTable(db$conn, "u")$b, "x")
}

test_that("a failed file leaves nothing, the others land, and a second call loads only the missing one, on SQLite", {
  db <- sqlite_file()
  set <- failing_set()
  with_future_plan(future::sequential, expect_failed_then_mended(db, set))
})

test_that("workers load into PostgreSQL as one process does, and a failed file is loaded again alone", {
  skip_if_light()
  db <- postgres_database()
  connect <- postgres_connector(db)
  with_future_plan(future::multisession, workers = 2, {
    for (seed in 25300 + seq_len(2)) {
      set.seed(seed)
      paths <- dump_files(random_parted_dump(complex = FALSE), n = 4)
      label <- sprintf("seed %d", seed)
      both <- load_both_ways(db, paths, sprintf("r%d_", seed), connect,
                             types = "guess", chunk_rows = pick(c(3, 1e4)))
      expect_true(all(both$many$ok), label = label)
      expect_same_load(db$conn, both$one, attr(both$many, "mapping"), label)
    }
    expect_failed_then_mended(db, failing_set(), connect)
  })
})

test_that("a load by workers refuses what it cannot do before anything is written", {
  db <- sqlite_file()
  path <- dump_file("<d><t><a>1</a></t></d>")
  cases <- list(
    list(args = list(db$conn, connect = db$connect), "either `conn`"),
    list(args = list(), "either `conn`"),
    list(args = list(connect = "db"), "`connect` must be a function"),
    list(args = list(connect = db$connect, skip_loaded = TRUE), "needs `id`"),
    list(args = list(connect = db$connect, n_max = 1), "`n_max`"),
    list(args = list(connect = db$connect, transaction = FALSE),
         "`transaction = FALSE`"),
    list(args = list(db$conn, skip_loaded = TRUE), "give `connect`"),
    list(args = list(connect = function() "no", id = "file"),
         "must return a valid DBI connection"))
  with_future_plan(future::sequential, {
    for (case in cases) {
      expect_error(do.call(write_xml_tables, c(list(path), case$args)),
                   case[[2]], class = "quarnex_error_argument")
    }
  })
  expect_identical(DBI::dbListTables(db$conn), character())
})
