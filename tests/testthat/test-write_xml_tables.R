backend_test("random dumps load as the full read has them, in chunks of any size", {
  set.seed(1801)
  for (round in seq_len(random_rounds(40))) {
    text <- random_document(sample(1:40, 1),
                            repeat_in_first = chance(0.3))
    path <- dump_file(text)
    setting <- setting_for(round)
    missing <- pick(c("fill", "na"))
    read <- with_engine(setting, suppressWarnings(read_xml_tables(
      path, missing = missing)))
    prefix <- sprintf("r%d_", round)
    chunk_rows <- pick(c(1, 2, 3, 7, 1e4))
    mapping <- with_engine(setting, suppressWarnings(write_xml_tables(
      path, db$conn, prefix = prefix, chunk_rows = chunk_rows,
      missing = missing)))
    label <- sprintf("round %d, %s, chunks of %g rows", round,
                     describe_setting(setting), chunk_rows)
    expect_same(unique(mapping$table), names(read), label)
    expect_loaded(db$conn, mapping, read)
    written <- unique(mapping$db_table[!is.na(mapping$db_table)])
    expect_setequal(DBI::dbListTables(db$conn)[
      startsWith(DBI::dbListTables(db$conn), prefix)], written)
  }
})

backend_test("the sample loads whole, is read back by dbGetQuery() and the mapping says so", {
  expect_invisible(mapping <- write_xml_tables(sample_path(), db$conn))
  read <- read_xml_tables(sample_path())
  listing <- list_xml_tables(sample_path())
  expect_identical(mapping, data.frame(
    table = rep(listing$table, lengths(listing$columns)),
    column = unlist(listing$columns),
    db_table = rep(listing$table, lengths(listing$columns)),
    db_column = unlist(listing$columns)))
  expect_setequal(DBI::dbListTables(db$conn), names(read))
  expect_loaded(db$conn, mapping, read)
  # Reopened: the load was committed.
  DBI::dbDisconnect(db$conn)
  again <- db$connect()
  expect_identical(db_table(again, "site")[c("site_id", "name")],
                   as.data.frame(read$site[c("site_id", "name")]))
})

backend_test("NA goes in as NULL, and compressed dumps load as plain ones", {
  text <- dump("<a><k_id>1</k_id><x>p</x></a><a><y>q</y></a>",
               "<a><x></x></a>")
  gz <- write_with(gzfile, text, ".xml.gz")
  on.exit(unlink(gz), add = TRUE)
  write_xml_tables(gz, db$conn, missing = "na")
  expect_identical(
    db_table(db$conn, "a")[c("k_id", "x", "y")],
    data.frame(k_id = c(1L, NA, NA), x = c("p", NA, ""), y = c(NA, "q", NA)))
  expect_identical(as.integer(
    DBI::dbGetQuery(db$conn, "SELECT count(*) AS n FROM a WHERE y IS NULL")$n),
    2L)
})

backend_test("names are mapped: prefix, a function, repeats, case, reserved and empty names", {
  text <- paste0(
    "<d>text<a><x>1</x><x>2</x><X>3</X><x_1>4</x_1><index>5</index></a>",
    "<flag/><A><y>1</y></A><sqlite_stat><z>1</z></sqlite_stat>",
    "<b.c><Y_ID>7</Y_ID><y_id>8</y_id></b.c></d>")
  path <- dump_file(text)
  read <- suppressWarnings(read_xml_tables(path))
  # The repeated x is reported, as the read reports it; these checks quiet
  # that report.
  expect_warning(mapping <- with_unread(write_xml_tables(path, db$conn))$value,
                 class = "quarnex_warning_no_columns")
  expect_identical(mapping, data.frame(
    table = c("", rep("a", 5), "flag", "A", "sqlite_stat", "b.c", "b.c"),
    column = c(NA, "x", "x", "X", "x_1", "index2", NA, "y", "z", "Y_ID",
               "y_id"),
    db_table = c(NA, rep("a", 5), NA, "A_1", "_sqlite_stat", "b.c", "b.c"),
    db_column = c(NA, "x", "x_2", "X_3", "x_1", "index2", NA, "y", "z",
                  "Y_ID", "y_id_1")))
  expect_setequal(DBI::dbListTables(db$conn),
                  c("a", "A_1", "_sqlite_stat", "b.c"))
  expect_loaded(db$conn, mapping, read)
  # The copy of a repeated field is the empty column the read gives it.
  expect_identical(db_table(db$conn, "a")$x_2, "")

  expect_warning(
    mapping <- with_unread(write_xml_tables(path, db$conn,
                                            table_names = toupper,
                                            prefix = "p_"))$value,
    "tables have no columns, and are not written: '' \\(the text under the root\\) and 'flag'")
  expect_identical(unique(mapping$db_table),
                   c(NA, "p_A", "p_A_1", "p_SQLITE_STAT", "p_B.C"))
  expect_loaded(db$conn, mapping, read)
  expect_identical(
    DBI::dbGetQuery(db$conn, 'SELECT "y_id_1" FROM "p_B.C"')$y_id_1, 8L)

  # A function that empties names, and tables chosen: no warning for the
  # tables left out.
  expect_silent(mapping <- with_unread(write_xml_tables(
    path, db$conn, tables = c("A", "a"),
    table_names = function(x) rep("", length(x))))$value)
  expect_identical(unique(mapping$db_table), c("unnamed", "unnamed_1"))
  expect_identical(unique(mapping$table), c("A", "a"))
  expect_loaded(db$conn, mapping, read)

  # A dump without records.
  expect_identical(
    write_xml_tables(dump_file("<d/>"), db$conn),
    data.frame(table = character(), column = character(),
               db_table = character(), db_column = character()))
})

backend_test("a table that exists is an error before anything is written, unless overwritten or appended to", {
  path <- dump_file(dump("<a><k_id>1</k_id></a><b><v>x</v></b><a><k_id>2</k_id></a>"))
  # SQLite takes "B" for "b"; in PostgreSQL they are two tables.
  DBI::dbWriteTable(db$conn, if (backend == "SQLite") "B" else "b",
                    data.frame(v = "old", w = 1L))
  before <- db_state(db$conn)
  err <- expect_error(write_xml_tables(path, db$conn),
                      class = "quarnex_error_exists")
  expect_match(conditionMessage(err), "'b' is already in the database")
  expect_identical(db_state(db$conn), before)

  # Appended: the rows go after the old ones, a column the dump lacks is
  # NULL.
  write_xml_tables(path, db$conn, append = TRUE)
  expect_identical(db_table(db$conn, "b"),
                   data.frame(v = c("old", "x"), w = c(1L, NA)))
  expect_identical(db_table(db$conn, "a"), data.frame(k_id = 1:2))
  write_xml_tables(path, db$conn, append = TRUE)
  expect_identical(db_table(db$conn, "a"), data.frame(k_id = c(1:2, 1:2)))

  # Overwritten: made anew with the dump's columns only.
  write_xml_tables(path, db$conn, overwrite = TRUE)
  expect_identical(db_table(db$conn, "b"), data.frame(v = "x"))
  expect_identical(db_table(db$conn, "a"), data.frame(k_id = 1:2))

  # Appending to a table that lacks one of the dump's columns.
  DBI::dbExecute(db$conn, "CREATE TABLE c (other TEXT)")
  before <- db_state(db$conn)
  other <- dump_file(dump("<a><k_id>3</k_id></a><c><v>x</v><w>y</w></c>"))
  expect_error(write_xml_tables(other, db$conn, append = TRUE),
               "table 'c' in the database has no column 'v' or 'w'",
               class = "quarnex_error_columns")
  expect_identical(db_state(db$conn), before)
})

backend_test("a load that fails part of the way leaves the database as it was", {
  # Rows of b come in chunks of one row until the third, which the
  # database refuses, by then after writes to a and b.
  path <- dump_file(dump(
    "<a><k_id>1</k_id></a><b><v>1</v></b><b><v>2</v></b>",
    "<a><k_id>2</k_id></a><b><v>1</v></b>"))
  DBI::dbExecute(db$conn, "CREATE TABLE b (v TEXT UNIQUE)")
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  before <- db_state(db$conn)
  err <- expect_error(write_xml_tables(path, db$conn, append = TRUE,
                                       chunk_rows = 1),
                      class = "quarnex_error_database")
  expect_match(conditionMessage(err), paste0(
    "^could not write to table 'b': .*(", unique_violation,
    ").*; the load was rolled back$"))
  # Handlers of the backend's own errors still catch it.
  expect_s3_class(err, class(err$parent)[1])
  expect_identical(db_state(db$conn), before)
  # Another connection sees the same, and the file takes writers again.
  other <- db$connect()
  expect_identical(db_state(other), before)
  DBI::dbExecute(other, "INSERT INTO kept VALUES (4)")

  # A malformed dump.
  before <- db_state(db$conn)
  broken <- dump_file("<d><a><k_id>1</k_id></a><b><v>9</v></b><a><k_id></d>")
  expect_error(write_xml_tables(broken, db$conn, overwrite = TRUE),
               class = "rapidxml::parse_error")
  expect_identical(db_state(db$conn), before)

})

test_that("a commit that a reader's lock refuses is undone, leaves no transaction open and says why", {
  db <- sqlite_file()
  path <- dump_file(dump("<a><k_id>1</k_id></a><b><v>x</v></b>"))
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  before <- db_state(db$conn)
  reader <- db$connect()
  old <- options(quarnex.test_generic_transactions = NULL)
  on.exit(options(old), add = TRUE)
  for (generic in c(FALSE, TRUE)) {
    label <- if (generic) "DBI's transactions" else "SQLite's savepoints"
    options(quarnex.test_generic_transactions = generic)
    DBI::dbExecute(reader, "BEGIN")
    DBI::dbGetQuery(reader, "SELECT count(*) FROM kept")
    err <- expect_error(write_xml_tables(path, db$conn),
                        class = "quarnex_error_database")
    expect_match(conditionMessage(err),
                 "commit .*'a' and 'b'.*database is locked.*rolled back",
                 label = label)
    expect_s3_class(err$parent, "error")
    expect_match(conditionMessage(err$parent), "database is locked")
    # A connection that opens now can read: the writer holds no lock that
    # keeps new readers out.
    third <- DBI::dbConnect(RSQLite::SQLite(), db$path)
    expect_identical(db_state(third), before, label = label)
    DBI::dbDisconnect(third)
    DBI::dbExecute(reader, "COMMIT")
    expect_identical(db_state(db$conn), before, label = label)
    expect_clean_connection(db$conn, db$connect, label)
  }
})

test_that("a full disk fails the load with the database's cause, and the error says what became of the caller's transaction", {
  skip_if_light()
  dir <- small_disk("1m")
  path <- file.path(dir, "full.sqlite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), path)
  # Closed before the disk is unmounted.
  on.exit(DBI::dbDisconnect(conn), add = TRUE, after = FALSE)
  DBI::dbWriteTable(conn, "kept", data.frame(x = 1:3))
  big <- dump_file(paste0("<d>", paste0(sprintf(
    "<a><k_id>%d</k_id><v>%s</v></a>", 1:60000, strrep("x", 100)),
    collapse = ""), "</d>"))
  old <- options(quarnex.test_generic_transactions = NULL)
  on.exit(options(old), add = TRUE)
  begins <- list(
    none = NULL,
    dbBegin = function(conn) DBI::dbBegin(conn),
    sql = function(conn) DBI::dbExecute(conn, "BEGIN")
  )
  for (generic in c(FALSE, TRUE)) {
    options(quarnex.test_generic_transactions = generic)
    for (how in names(begins)) {
      label <- sprintf("%s, %s", how, if (generic) "generic" else "SQLite")
      before <- db_state(conn)
      if (!is.null(begins[[how]])) {
        begins[[how]](conn)
        DBI::dbExecute(conn, "CREATE TABLE mine (y INTEGER)")
      }
      err <- expect_error(write_xml_tables(big, conn, chunk_rows = 5000),
                          class = "quarnex_error_database")
      message <- conditionMessage(err)
      expect_match(message, "'a'.*database or disk is full", label = label)
      expect_match(conditionMessage(err$parent), "database or disk is full",
                   label = label)
      open <- sqlite_transacting(conn)
      if (how == "none") {
        expect_false(open, label = label)
      } else if (isTRUE(open)) {
        expect_match(message, "still open", label = label)
        expect_setequal(DBI::dbListTables(conn), c(names(before), "mine"))
        DBI::dbRollback(conn)
      } else {
        expect_match(message, "ended the transaction", label = label)
      }
      expect_identical(db_state(conn), before, label = label)
      expect_clean_connection(
        conn, function() DBI::dbConnect(RSQLite::SQLite(), path), label)
    }
  }
})

test_that("an interrupt in the middle of a load, or while its commit waits for another process's lock, leaves the connection out of any transaction", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_light()
  db <- sqlite_file()
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  DBI::dbDisconnect(db$conn)
  folder <- child_folder()
  dir <- folder$dir
  at <- folder$at
  wait_for <- folder$wait_for
  cases <- list(
    # The load's own transaction has written once SQLite keeps a journal.
    list(when = "mid-load", generic = FALSE, rows = 1e6),
    # The commit waits for the parent's reader; the busy handler says so
    # once and waits on far longer than the parent takes to interrupt it.
    list(when = "commit", generic = FALSE, rows = 1),
    list(when = "commit", generic = TRUE, rows = 1)
  )
  for (case in cases) {
    label <- sprintf("%s, %s", case$when,
                     if (case$generic) "generic" else "SQLite")
    unlink(at(c("pid", "waiting", "interrupted", "released", "done")))
    writeLines(c(
      "library(quarnex)",
      sprintf("options(quarnex.test_generic_transactions = %s)",
              case$generic),
      sprintf("at <- function(name) file.path(%s, name)", deparse(dir)),
      sprintf("conn <- DBI::dbConnect(RSQLite::SQLite(), %s)",
              deparse(db$path)),
      "xml <- at('d.xml')",
      sprintf(paste0("writeLines(c('<d>', sprintf('<a><k_id>%%d</k_id>",
                     "<v>text</v></a>', seq_len(%d)), '<b><v>x</v></b></d>'),",
                     " xml)"), as.integer(case$rows)),
      "RSQLite::sqliteSetBusyHandler(conn, function(n) {",
      "  if (n == 1) writeLines(c('waiting', 'end'), at('waiting'))",
      "  Sys.sleep(0.01)",
      "  if (n < 60000) 1L else 0L",
      "})",
      "writeLines(c(Sys.getpid(), 'end'), at('pid'))",
      "seen <- tryCatch({",
      "  write_xml_tables(xml, conn, chunk_rows = 1000)",
      "  'finished'",
      "}, interrupt = function(e) 'interrupt',",
      "   quarnex_error_database = function(e) 'quarnex_error_database',",
      "   error = function(e) conditionMessage(e))",
      "open <- tryCatch({",
      "  DBI::dbExecute(conn, 'BEGIN')",
      "  DBI::dbExecute(conn, 'ROLLBACK')",
      "  'none'",
      "}, error = function(e) conditionMessage(e))",
      "writeLines(c(seen, DBI::dbIsValid(conn), open,",
      "             paste(sort(DBI::dbListTables(conn)), collapse = ' '),",
      "             'end'), at('interrupted'))",
      "for (i in 1:2400) if (!file.exists(at('released'))) Sys.sleep(0.05)",
      "writeLines('<d><c><v>1</v></c></d>', xml)",
      "write_xml_tables(xml, conn)",
      "DBI::dbDisconnect(conn)",
      sprintf("again <- DBI::dbConnect(RSQLite::SQLite(), %s)",
              deparse(db$path)),
      "writeLines(c(sort(DBI::dbListTables(again)), 'end'), at('done'))"
    ), at("child.R"))

    if (case$when == "commit") {
      reader <- DBI::dbConnect(RSQLite::SQLite(), db$path)
      DBI::dbExecute(reader, "BEGIN")
      DBI::dbGetQuery(reader, "SELECT count(*) FROM kept")
    }
    env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
    system2(file.path(R.home("bin"), "Rscript"),
            c("--vanilla", shQuote(at("child.R"))), env = env,
            stdout = FALSE, stderr = FALSE, wait = FALSE)
    pid <- as.integer(wait_for("pid")[1])
    ready <- if (case$when == "commit") !is.null(wait_for("waiting")) else {
      journal <- paste0(db$path, "-journal")
      for (i in seq_len(2400)) {
        if (file.exists(journal)) break
        Sys.sleep(0.05)
      }
      file.exists(journal)
    }
    if (length(pid) && ready) tools::pskill(pid, tools::SIGINT)
    interrupted <- wait_for("interrupted")
    if (case$when == "commit") {
      DBI::dbExecute(reader, "COMMIT")
      DBI::dbDisconnect(reader)
    }
    writeLines("go", at("released"))
    done <- wait_for("done")
    if (is.null(done) && length(pid)) tools::pskill(pid, tools::SIGKILL)

    expect_true(ready, label = label)
    # RSQLite turns an interrupt in its busy handler into "database is
    # locked"; either way the load ends, undone.
    expect_true(interrupted[1] %in% if (case$when == "commit") {
      c("interrupt", "quarnex_error_database")
    } else "interrupt", label = paste(label, interrupted[1]))
    expect_identical(interrupted[2:4], c("TRUE", "none", "kept"),
                     label = label)
    expect_identical(done, c("c", "kept", "end"), label = label)
    conn <- DBI::dbConnect(RSQLite::SQLite(), db$path)
    DBI::dbExecute(conn, "DROP TABLE c")
    DBI::dbDisconnect(conn)
  }
})

backend_test("without a transaction a failed load leaves what it wrote", {
  path <- dump_file(dump("<b><v>1</v></b><b><v>2</v></b><b><v>1</v></b>"))
  DBI::dbExecute(db$conn, "CREATE TABLE b (v TEXT UNIQUE)")
  expect_error(write_xml_tables(path, db$conn, append = TRUE, chunk_rows = 1,
                                transaction = FALSE), unique_violation)
  expect_identical(db_table(db$conn, "b"), data.frame(v = c("1", "2")))
})

backend_test("inside the caller's transaction a load joins it, and a failed one undoes its own writes only", {
  path <- dump_file(dump("<a><k_id>1</k_id></a><b><v>1</v></b><b><v>1</v></b>"))
  good <- dump_file(dump("<c><k_id>1</k_id></c><c><k_id>2</k_id></c>"))
  DBI::dbExecute(db$conn, "CREATE TABLE b (v TEXT UNIQUE)")
  other <- db$connect()
  # Ended as begun: RPostgres's dbCommit() knows only what its dbBegin()
  # began.
  begins <- list(
    dbBegin = list(begin = DBI::dbBegin, commit = DBI::dbCommit),
    sql = list(begin = function(conn) DBI::dbExecute(conn, "BEGIN"),
               commit = function(conn) DBI::dbExecute(conn, "COMMIT"))
  )
  for (how in names(begins)) {
    before <- db_state(db$conn)
    begins[[how]]$begin(db$conn)
    DBI::dbExecute(db$conn, "CREATE TABLE mine (x INTEGER)")
    expect_error(write_xml_tables(path, db$conn, append = TRUE,
                                  chunk_rows = 1),
                 paste0("(", unique_violation,
                        ").*undone.*before the call is still open"),
                 class = "quarnex_error_database", info = how)
    # The caller's transaction is still open, with the caller's table and
    # none of the load's.
    expect_setequal(DBI::dbListTables(db$conn), c("b", "mine"))
    expect_identical(db_table(db$conn, "b"), data.frame(v = character()))
    write_xml_tables(good, db$conn)
    # Nothing is committed: another connection sees the database as before.
    expect_identical(db_state(other), before, info = how)
    expect_true(transacting(db$conn), info = how)
    begins[[how]]$commit(db$conn)
    expect_setequal(DBI::dbListTables(other), c("b", "mine", "c"))
    expect_identical(db_table(other, "c"), data.frame(k_id = 1:2))
    DBI::dbExecute(db$conn, "DROP TABLE mine")
    DBI::dbExecute(db$conn, "DROP TABLE c")
  }
  # The caller's rollback undoes a load that worked.
  DBI::dbBegin(db$conn)
  write_xml_tables(good, db$conn)
  DBI::dbRollback(db$conn)
  expect_identical(DBI::dbListTables(db$conn), "b")
})

test_that("backends other than SQLite get DBI's transactions, and join the caller's where dbBegin() fails", {
  db <- sqlite_file()
  old <- options(quarnex.test_generic_transactions = TRUE)
  on.exit(options(old), add = TRUE)
  path <- dump_file(dump("<a><k_id>1</k_id></a><b><v>1</v></b><b><v>1</v></b>"))
  DBI::dbExecute(db$conn, "CREATE TABLE b (v TEXT UNIQUE)")
  before <- db_state(db$conn)
  expect_error(write_xml_tables(path, db$conn, append = TRUE, chunk_rows = 1),
               "UNIQUE")
  expect_identical(db_state(db$conn), before)
  # Joined: the failed load's writes are the caller's to roll back, and the
  # transaction stays open for that.
  DBI::dbBegin(db$conn)
  expect_error(write_xml_tables(path, db$conn, append = TRUE, chunk_rows = 1),
               "UNIQUE.*left to the transaction that was open",
               class = "quarnex_error_database")
  expect_true("a" %in% DBI::dbListTables(db$conn))
  DBI::dbRollback(db$conn)
  expect_identical(db_state(db$conn), before)
})

test_that("a backend without transactions needs transaction = FALSE", {
  skip_if_not_installed("DBI")
  # A connection that has what the load asks before its transaction, and
  # no dbBegin() method.
  setClass("quarnexNoTransactions", contains = "DBIConnection",
           where = globalenv())
  setMethod(DBI::dbIsValid, "quarnexNoTransactions",
            function(dbObj, ...) TRUE, where = globalenv())
  setMethod(DBI::dbExistsTable, c("quarnexNoTransactions", "character"),
            function(conn, name, ...) FALSE, where = globalenv())
  on.exit({
    removeMethod(DBI::dbIsValid, "quarnexNoTransactions", where = globalenv())
    removeMethod(DBI::dbExistsTable, c("quarnexNoTransactions", "character"),
                 where = globalenv())
    removeClass("quarnexNoTransactions", where = globalenv())
  })
  conn <- new("quarnexNoTransactions")
  path <- dump_file(dump("<a><k_id>1</k_id></a>"))
  expect_error(write_xml_tables(path, conn), "`transaction = FALSE`",
               class = "quarnex_error_transaction")
})

backend_test("typed columns keep their types as far as the database does", {
  path <- dump_file(dump(
    "<a><k_id>1</k_id><n>1.5</n><l>TRUE</l><f>x</f><s>007</s></a>",
    "<a><k_id>2</k_id><n>2</n><l>FALSE</l><f>y</f><s>8</s></a>",
    "<a><k_id>3</k_id><f>x</f></a>"))
  types <- list(a = c(n = "double", l = "logical", f = "factor",
                      s = "character"))
  read <- read_xml_tables(path, types = types)
  mapping <- write_xml_tables(path, db$conn, types = types, chunk_rows = 2)
  back <- db_table(db$conn, "a")
  expect_identical(back, data.frame(
    k_id = 1:3, n = c(1.5, 2, NA),
    l = if (backend == "SQLite") c(1L, 0L, NA) else c(TRUE, FALSE, NA),
    f = c("x", "y", "x"), s = c("007", "8", "")))
  expect_loaded(db$conn, mapping, read)
  if (backend == "PostgreSQL") {
    expect_identical(DBI::dbGetQuery(db$conn, paste(
      "SELECT column_name, data_type FROM information_schema.columns",
      "WHERE table_name = 'a' ORDER BY ordinal_position")),
      data.frame(column_name = c("k_id", "n", "l", "f", "s"),
                 data_type = c("integer", "double precision", "boolean",
                               "text", "text")))
  }

  # A column guessed complex goes in as text that reads back to the same
  # numbers, to the last digit.
  complex <- dump_file(dump(
    "<z><k_id>1</k_id><c>1+2i</c></z>", "<z><k_id>2</k_id><c>3i</c></z>",
    "<z><k_id>3</k_id><c>0.30000000000000004-1e-300i</c></z>",
    "<z><k_id>4</k_id><c>NA</c></z>", "<z><k_id>5</k_id><c>-Inf+2i</c></z>"))
  read <- read_xml_tables(complex, types = "guess")
  expect_type(read$z$c, "complex")
  write_xml_tables(complex, db$conn, types = "guess", chunk_rows = 2)
  back <- db_table(db$conn, "z")
  expect_type(back$c, "character")
  expect_identical(back$c[c(1:2, 4)], c("1+2i", "0+3i", NA))
  if (under_valgrind()) {
    expect_equal(as.complex(back$c), read$z$c)
  } else {
    expect_identical(as.complex(back$c), read$z$c)
  }

  # A value its type cannot read, in a later chunk: nothing stays.
  before <- db_state(db$conn)
  expect_error(write_xml_tables(path, db$conn, overwrite = TRUE,
                                chunk_rows = 1,
                                types = list(a = c(f = "integer"))),
               class = "quarnex_error_type")
  expect_identical(db_state(db$conn), before)
})

test_that("every argument is checked before anything is read or written", {
  db <- sqlite_file()
  path <- dump_file(dump("<a><k_id>1</k_id></a>"))
  closed <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbDisconnect(closed)
  con <- file(path)
  on.exit(close(con), add = TRUE)
  cases <- list(
    list(list(file = con), "`file` must be a path: a connection"),
    list(list(file = c(path, NA)), "`file` holds NA (at position 2)"),
    list(list(file = NA_character_), "`file` holds NA (at position 1)"),
    list(list(conn = "db.sqlite"), "`conn` must be a DBI connection"),
    list(list(conn = closed), "`conn` is not a valid connection"),
    list(list(prefix = NA_character_), "`prefix` must be a single string"),
    list(list(prefix = c("a", "b")), "`prefix` must be a single string"),
    list(list(table_names = "x"), "`table_names` must be NULL or a function"),
    list(list(table_names = function(x) x[-1]),
         "`table_names` must return a name for each of the 1 tables"),
    list(list(table_names = function(x) NA_character_),
         "`table_names` must return a name"),
    list(list(table_names = function(x) 1), "`table_names` must return a name"),
    list(list(overwrite = NA), "`overwrite` must be TRUE or FALSE"),
    list(list(append = "yes"), "`append` must be TRUE or FALSE"),
    list(list(overwrite = TRUE, append = TRUE),
         "`overwrite` and `append` cannot both be TRUE"),
    list(list(transaction = c(TRUE, TRUE)),
         "`transaction` must be TRUE or FALSE"),
    list(list(chunk_rows = 0), "`chunk_rows` must be a whole number"),
    list(list(chunk_rows = 2.5), "`chunk_rows` must be a whole number"),
    list(list(chunk_rows = NA_real_), "`chunk_rows` must be a whole number"),
    list(list(chunk_rows = "10"), "`chunk_rows` must be a whole number"),
    list(list(tables = c("a", "a")), "`tables` must be NULL or the names"),
    list(list(tables = NA_character_), "`tables` must be NULL or the names")
  )
  for (case in cases) {
    args <- utils::modifyList(list(file = path, conn = db$conn), case[[1]])
    expect_error(do.call(write_xml_tables, args), case[[2]], fixed = TRUE,
                 class = "quarnex_error_argument")
  }
  expect_identical(DBI::dbListTables(db$conn), character())
  # The reader's own arguments fail as in a read, and write nothing.
  expect_error(write_xml_tables(path, db$conn, tables = "nope"),
               class = "quarnex_error_table")
  expect_error(write_xml_tables(path, db$conn, missing = "zero"), "`missing`")
  expect_error(write_xml_tables(tempfile(), db$conn),
               class = "quarnex_error_file")
  expect_identical(DBI::dbListTables(db$conn), character())
})

test_that("DuckDB takes the load, and a failed one leaves it as it was", {
  db <- duckdb_file()
  read <- read_xml_tables(sample_path())
  mapping <- write_xml_tables(sample_path(), db$conn, chunk_rows = 3)
  for (table in names(read)) {
    back <- DBI::dbGetQuery(db$conn, paste(
      "SELECT * FROM", DBI::dbQuoteIdentifier(db$conn, table)))
    expect_identical(unname(as.list(back)), unname(as_stored(read[[table]])))
  }
  DBI::dbExecute(db$conn, "CREATE TABLE b (v TEXT UNIQUE)")
  path <- dump_file(dump("<a><k_id>1</k_id></a><b><v>1</v></b><b><v>1</v></b>"))
  tables <- sort(DBI::dbListTables(db$conn))
  expect_error(write_xml_tables(path, db$conn, append = TRUE, chunk_rows = 1))
  expect_identical(sort(DBI::dbListTables(db$conn)), tables)
  expect_equal(as.numeric(
    DBI::dbGetQuery(db$conn, "SELECT count(*) AS n FROM b")$n), 0)
})

# The tables of a full read as dbWriteTable() stores them, under the names
# a load gave them, against what the load stored; or, where the full read
# fails, the load's error and nothing stored.
expect_stored_as_read <- function(conn, path, prefix, label, types, missing,
                                  chunk_rows, part_bytes, id = NULL) {
  full <- tryCatch(suppressWarnings(read_xml_tables(path, types = types,
                                                    missing = missing,
                                                    id = id)),
                   quarnex_error = identity)
  mapping <- tryCatch(withr_options(
    list(quarnex.test_part_bytes = part_bytes),
    suppressWarnings(write_xml_tables(path, conn, prefix = prefix,
                                      types = types, missing = missing,
                                      chunk_rows = chunk_rows, id = id))),
    quarnex_error = identity)
  mine <- startsWith(DBI::dbListTables(conn), prefix)
  if (inherits(full, "condition")) {
    expect_s3_class(mapping, class(full)[1])
    expect_same(conditionMessage(mapping), conditionMessage(full), label)
    expect_false(any(mine), label)
    return(invisible())
  }
  for (table in unique(mapping$table[!is.na(mapping$db_table)])) {
    names <- mapping[mapping$table == table, ]
    # `[[` finds no element named "".
    frame <- full[[match(table, names(full))]]
    names(frame) <- names$db_column
    DBI::dbWriteTable(conn, "expected", frame, overwrite = TRUE)
    back <- db_table(conn, names$db_table[1])
    expect_same(back, db_table(conn, "expected"),
                sprintf("%s, table '%s'", label, table))
    # And what was read, value for value, as the database keeps its types.
    expect_same(unname(as.list(back)), unname(as_stored(frame, conn)),
                sprintf("%s, table '%s' against the read", label, table))
  }
  DBI::dbRemoveTable(conn, "expected", fail_if_missing = FALSE)
}

backend_test("random dumps loaded in many parts store what dbWriteTable() stores of the full read", {
  type_choices <- list("character", "guess", "factor", "integer", "double",
                       "logical",
                       list(t = c(n = "guess", d = "double", x = "factor"),
                            site = c(l = "logical", k_id = "guess"),
                            .default = "guess"))
  for (seed in 20293000 + seq_len(random_rounds(12))) {
    set.seed(seed)
    path <- dump_file(random_parted_dump(complex = FALSE))
    types <- type_choices[[seed %% length(type_choices) + 1L]]
    with_engine(setting_for(seed), expect_stored_as_read(
      db$conn, path, sprintf("r%d_", seed), sprintf("seed %d", seed),
      types = types, missing = pick(c("fill", "na")),
      chunk_rows = pick(c(1, 4, 1e4)), part_bytes = pick(c(64, 256, 1024))))
  }
})

backend_test("whichever part widens a column, the database gets the full read's types", {
  for (i in seq_along(widening_cases)) {
    path <- dump_file(dump(widening_cases[[i]]))
    for (missing in c("fill", "na")) {
      expect_stored_as_read(db$conn, path, sprintf("c%d%s_", i, missing),
                            sprintf("%s, missing = %s",
                                    names(widening_cases)[i], missing),
                            types = "guess", missing = missing, chunk_rows = 2,
                            part_bytes = 1)
    }
  }
})

backend_test("a dump that changes between the passes of a load fails it, and nothing stays", {
  path <- dump_file(dump(rep("<t><a>1</a></t>", 5)))
  # The names are asked for between the passes.
  err <- error_of(write_xml_tables(path, db$conn, table_names = function(x) {
    cat("<t><zz>1</zz></t>\n", file = path, append = TRUE)
    x
  }))
  expect_s3_class(err, "quarnex_error_changed")
  expect_match(conditionMessage(err), "size went from")
  expect_identical(DBI::dbListTables(db$conn), character())
})

test_that("several dumps load in one transaction as their full read has them, each row with its file", {
  db <- sqlite_file()
  type_choices <- list("character", "guess", "factor", "integer",
                       list(t = c(n = "guess", d = "double", x = "factor"),
                            site = c(l = "logical", k_id = "guess"),
                            .default = "guess"))
  for (seed in 20302400 + seq_len(random_rounds(12))) {
    set.seed(seed)
    paths <- dump_files(random_parted_dump(complex = FALSE))
    types <- type_choices[[seed %% length(type_choices) + 1L]]
    with_engine(setting_for(seed), expect_stored_as_read(
      db$conn, paths, sprintf("r%d_", seed),
      sprintf("seed %d, %d files", seed, length(paths)), types = types,
      missing = pick(c("fill", "na")), chunk_rows = pick(c(1, 4, 1e4)),
      part_bytes = pick(c(64, 256, 1024)), id = if (chance(0.7)) "file"))
  }
})

test_that("a failure in any of several dumps undoes the whole load and names the file", {
  db <- sqlite_file()
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  before <- db_state(db$conn)
  good <- dump_file(dump("<t><a>1</a></t>", "<u><b>2</b></u>"))
  later <- dump_file(dump("<t><a>3</a></t>", "<t><a>x</a></t>"))
  broken <- dump_file("<dump><t><a>1</a></t><t>")
  types <- list(t = c(a = "integer"))
  # The first file's rows are written, a chunk of one row at a time, before
  # the second file's second row fails.
  err <- error_of(write_xml_tables(c(good, later), db$conn, types = types,
                                   chunk_rows = 1, id = "file"))
  expect_s3_class(err, "quarnex_error_type")
  expect_identical(conditionMessage(err), conditionMessage(
    error_of(read_xml_tables(c(good, later), types = types))))
  expect_identical(db_state(db$conn), before)
  expect_clean_connection(db$conn, db$connect)
  err <- error_of(write_xml_tables(c(good, broken), db$conn))
  expect_s3_class(err, "rapidxml::parse_error")
  expect_match(conditionMessage(err), sprintf("^file '%s': ", broken))
  # A column of the name `id` gives is refused before anything is read.
  err <- error_of(write_xml_tables(c(good, later), db$conn, id = "a"))
  expect_s3_class(err, "quarnex_error_id")
  expect_identical(db_state(db$conn), before)
})

test_that("attributes and the report of what a load could not put in a cell are the full read's, told once the load is committed", {
  db <- sqlite_file()
  cases <- list(none = character(), attributes = "attributes",
                all = unread_kinds)
  seed <- 20312000
  for (case in names(cases)) {
    for (attributes in c(FALSE, TRUE)) {
      for (n_files in c(1L, 3L)) {
        seed <- seed + 1L
        set.seed(seed)
        paths <- flawed_files(cases[[case]], n_files)
        id <- if (n_files > 1L) "file"
        prefix <- sprintf("s%d_", seed)
        label <- sprintf("%s, attributes = %s, %d files", case, attributes,
                         n_files)
        full <- with_warnings(read_xml_tables(paths, attributes = attributes,
                                              id = id))
        committed <- NULL
        load <- with_engine(setting_for(seed), with_warnings(withr_options(
          list(quarnex.test_part_bytes = pick(c(1, 64, 256))),
          withCallingHandlers(
            write_xml_tables(paths, db$conn, prefix = prefix,
                             chunk_rows = pick(c(1, 4, 1e4)),
                             attributes = attributes, id = id),
            quarnex_warning_unread = function(w) {
              committed <<- c(committed, !sqlite_transacting(db$conn))
            }))))
        expect_loaded(db$conn, load$value, full$value)
        expect_identical(lapply(load$warnings, conditionMessage),
                         lapply(full$warnings, conditionMessage), label = label)
        expect_identical(committed, if (length(full$warnings)) TRUE,
                         label = label)
      }
    }
  }
  expect_error(write_xml_tables(paths, db$conn, attributes = NA),
               "`attributes` must be TRUE or FALSE",
               class = "quarnex_error_argument")
})
