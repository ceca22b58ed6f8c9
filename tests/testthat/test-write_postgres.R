# What loads into PostgreSQL do of their own; the load tests of
# test-write_xml_tables.R run on PostgreSQL as well.

test_that("rows reach PostgreSQL by COPY, one statement a chunk, never by INSERT, and a load leaves no error in the server's log", {
  db <- postgres_database()
  DBI::dbExecute(db$conn, "SET log_statement = 'all'")
  path <- dump_file(dump(rep("<copied><k_id>1</k_id><v>x</v></copied>", 5)))
  seen <- length(postgres_log())
  write_xml_tables(path, db$conn, chunk_rows = 2)
  logged <- postgres_log()[-seq_len(seen)]
  sent <- grep('"copied"', logged, value = TRUE)
  expect_length(grep('COPY "copied" \\("k_id", "v"\\) FROM STDIN', sent), 3)
  expect_length(grep("INSERT", sent), 0)
  expect_length(grep("ERROR", logged), 0)
  expect_identical(db_table(db$conn, "copied"),
                   data.frame(k_id = rep(1L, 5), v = "x"))
})

test_that("names that PostgreSQL would cut at 63 bytes are cut so, and made unique; case, dots, spaces and other letters stay", {
  db <- postgres_database()
  a62 <- strrep("a", 62)
  a61 <- strrep("a", 61)
  element <- function(name, inner) sprintf("<%s>%s</%s>", name, inner, name)
  text <- dump(
    element(paste0(a62, "bX"), paste0(element(paste0(a62, "cX"), "1"),
                                      element(paste0(a62, "cY"), "2"))),
    element(paste0(a62, "bY"), element("v", "3")),
    # Bytes 63 and 64 are one letter, cut whole.
    element(paste0(a62, "\u00e9"), element("w", "4")),
    element("site", element("s", "1")), element("Site", element("s", "2")),
    element("b.c", element("x.y", "5")),
    element("caf\u00e9", element("na\u00efve", "6")))
  path <- dump_file(text)
  read <- read_xml_tables(path)
  mapping <- write_xml_tables(path, db$conn)
  expect_identical(mapping$db_table, c(
    paste0(a62, "b"), paste0(a62, "b"), paste0(a61, "_1"), a62, "site",
    "Site_1", "b.c", "caf\u00e9"))
  expect_identical(mapping$db_column, c(
    paste0(a62, "c"), paste0(a61, "_1"), "v", "w", "s", "s", "x.y",
    "na\u00efve"))
  # The names are PostgreSQL's own, as its catalogue holds them.
  expect_setequal(DBI::dbListTables(db$conn), unique(mapping$db_table))
  for (table in unique(mapping$db_table)) {
    expect_identical(DBI::dbListFields(db$conn, table),
                     mapping$db_column[mapping$db_table == table])
  }
  expect_loaded(db$conn, mapping, read)

  # The cut names are found again, to be overwritten or appended to.
  expect_error(write_xml_tables(path, db$conn), class = "quarnex_error_exists")
  write_xml_tables(path, db$conn, overwrite = TRUE)
  expect_loaded(db$conn, mapping, read)
  write_xml_tables(path, db$conn, append = TRUE)
  expect_identical(db_table(db$conn, paste0(a61, "_1")),
                   data.frame(v = c("3", "3")))

  # A quoted name keeps its case: a column of another case is not one that
  # a table has.
  DBI::dbExecute(db$conn, 'CREATE TABLE "Upper" ("S" TEXT)')
  upper <- dump_file(dump(element("Upper", element("s", "1"))))
  expect_error(write_xml_tables(upper, db$conn, append = TRUE),
               "table 'Upper' in the database has no column 's'",
               class = "quarnex_error_columns")

  # Spaces, through the prefix.
  mapping <- write_xml_tables(path, db$conn, prefix = "run 1 ",
                              tables = c("site", "Site"))
  expect_identical(unique(mapping$db_table), c("run 1 site", "run 1 Site_1"))
  expect_identical(db_table(db$conn, "run 1 Site_1"), data.frame(s = "2"))
})

test_that("a commit that PostgreSQL refuses leaves nothing and no transaction, and says why", {
  db <- postgres_database()
  # A deferred constraint is checked at the commit.
  DBI::dbExecute(db$conn,
                 "CREATE TABLE b (v TEXT UNIQUE DEFERRABLE INITIALLY DEFERRED)")
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  before <- db_state(db$conn)
  path <- dump_file(dump("<a><k_id>1</k_id></a><b><v>1</v></b><b><v>1</v></b>"))
  err <- expect_error(write_xml_tables(path, db$conn, append = TRUE),
                      class = "quarnex_error_database")
  expect_match(conditionMessage(err), paste(
    "^could not commit the load of tables 'a' and 'b': .*duplicate key",
    "value.*; the load was rolled back$"))
  expect_identical(db_state(db$conn), before)
  expect_clean_connection(db$conn, db$connect)
})

test_that("a caller's transaction that has failed already is refused before anything is written", {
  db <- postgres_database()
  path <- dump_file(dump("<a><k_id>1</k_id></a>"))
  begins <- list(
    dbBegin = list(begin = DBI::dbBegin, rollback = DBI::dbRollback),
    sql = list(begin = function(conn) DBI::dbExecute(conn, "BEGIN"),
               rollback = function(conn) DBI::dbExecute(conn, "ROLLBACK")))
  for (how in names(begins)) {
    begins[[how]]$begin(db$conn)
    expect_error(DBI::dbExecute(db$conn, "SELECT nothing"))
    err <- expect_error(write_xml_tables(path, db$conn),
                        class = "quarnex_error_database")
    # The first statement of the load's is refused: the look for the table.
    expect_match(conditionMessage(err), paste(
      "^could not look for table 'a': .*current transaction is aborted.*;",
      "nothing was written$"), info = how)
    expect_true(transacting(db$conn), info = how)
    begins[[how]]$rollback(db$conn)
    expect_identical(DBI::dbListTables(db$conn), character(), info = how)
    expect_clean_connection(db$conn, db$connect, how)
  }
})

test_that("an interrupt in the middle of a load into PostgreSQL, or while it waits for another session's lock, leaves nothing and the connection out of any transaction", {
  skip_on_os("windows")
  db <- postgres_database()
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  folder <- child_folder()
  dir <- folder$dir
  at <- folder$at
  wait_for <- folder$wait_for
  session_is <- function(pid, condition) {
    isTRUE(DBI::dbGetQuery(postgres_state$admin, paste(
      "SELECT", condition, "AS yes FROM pg_stat_activity WHERE pid = $1"),
      params = list(pid))$yes)
  }
  cases <- list(
    # The load has written once its session has a transaction id: its
    # first CREATE TABLE.
    list(when = "mid-load", check_interrupts = FALSE, rows = 1e6,
         ready = "backend_xid IS NOT NULL"),
    # The load's DROP TABLE waits for the reader to end. Without
    # check_interrupts RPostgres answers the interrupt once the wait is
    # over; with it, at once, as an error of its own.
    list(when = "lock", check_interrupts = FALSE, rows = 1,
         ready = "wait_event_type = 'Lock'"),
    list(when = "lock", check_interrupts = TRUE, rows = 1,
         ready = "wait_event_type = 'Lock'")
  )
  for (case in cases) {
    label <- sprintf("%s, check_interrupts = %s", case$when,
                     case$check_interrupts)
    unlink(at(c("pid", "interrupted", "released", "done")))
    DBI::dbWriteTable(db$conn, "b", data.frame(v = "old"), overwrite = TRUE)
    writeLines(c(
      "library(quarnex)",
      sprintf("at <- function(name) file.path(%s, name)", deparse(dir)),
      sprintf(paste("conn <- DBI::dbConnect(RPostgres::Postgres(), host = %s,",
                    "user = 'postgres', dbname = %s, check_interrupts = %s)"),
              deparse(postgres_state$dir), deparse(db$name),
              case$check_interrupts),
      "xml <- at('d.xml')",
      sprintf(paste0("writeLines(c('<d>', sprintf('<a><k_id>%%d</k_id>",
                     "<v>text</v></a>', seq_len(%d)), '<b><v>x</v></b></d>'),",
                     " xml)"), as.integer(case$rows)),
      "writeLines(c(Sys.getpid(), DBI::dbGetInfo(conn)$pid, 'end'), at('pid'))",
      "seen <- tryCatch({",
      "  write_xml_tables(xml, conn, chunk_rows = 1000, overwrite = TRUE)",
      "  'finished'",
      "}, interrupt = function(e) 'interrupt',",
      "   quarnex_error_database = function(e) conditionMessage(e),",
      "   error = function(e) paste('other:', conditionMessage(e)))",
      # RPostgres's own error leaves R's interrupt to come after it.
      "tryCatch(for (i in 1:20) Sys.sleep(0.01), interrupt = function(e) NULL)",
      "writeLines(c(seen, DBI::dbIsValid(conn),",
      "             paste(sort(DBI::dbListTables(conn)), collapse = ' '),",
      "             DBI::dbReadTable(conn, 'b')$v, 'end'), at('interrupted'))",
      "for (i in 1:2400) if (!file.exists(at('released'))) Sys.sleep(0.05)",
      "writeLines('<d><c><v>1</v></c></d>', xml)",
      "write_xml_tables(xml, conn, overwrite = TRUE)",
      "DBI::dbDisconnect(conn)",
      "writeLines('end', at('done'))"
    ), at("child.R"))
    reader <- NULL
    if (case$when == "lock") {
      reader <- db$connect()
      DBI::dbBegin(reader)
      DBI::dbGetQuery(reader, "SELECT * FROM b")
    }
    env <- c(paste0("R_LIBS=", paste(.libPaths(),
                                     collapse = .Platform$path.sep)),
             "TZ=UTC")
    system2(file.path(R.home("bin"), "Rscript"),
            c("--vanilla", shQuote(at("child.R"))), env = env,
            stdout = FALSE, stderr = FALSE, wait = FALSE)
    pids <- as.integer(wait_for("pid")[1:2])
    ready <- FALSE
    for (i in seq_len(2400)) {
      ready <- session_is(pids[2], case$ready)
      if (ready) break
      Sys.sleep(0.02)
    }
    if (ready) tools::pskill(pids[1], tools::SIGINT)
    if (!is.null(reader)) {
      if (case$check_interrupts) Sys.sleep(1)
      DBI::dbRollback(reader)
    }
    interrupted <- wait_for("interrupted")
    open <- postgres_session_transacting(pids[2])
    writeLines("go", at("released"))
    done <- wait_for("done")
    if (is.null(done) && !is.na(pids[1])) tools::pskill(pids[1], tools::SIGKILL)

    expect_true(ready, label = label)
    expect_match(interrupted[1], if (case$check_interrupts) {
      "^could not drop table 'b' to overwrite it: .*; the load was rolled back$"
    } else "^interrupt$", label = label)
    expect_identical(interrupted[-1], c("TRUE", "b kept", "old", "end"),
                     label = label)
    expect_false(open, label = label)
    expect_identical(done, "end", label = label)
    expect_setequal(DBI::dbListTables(db$conn), c("b", "c", "kept"))
    expect_identical(db_table(db$conn, "c"), data.frame(v = "1"),
                     label = label)
    DBI::dbRemoveTable(db$conn, "c")
  }
})

test_that("a full disk fails a load into PostgreSQL with the server's cause, and a caller's transaction survives it", {
  db <- postgres_database()
  DBI::dbWriteTable(db$conn, "kept", data.frame(x = 1:3))
  # Tables made from here on go to a tablespace on a small disk that the
  # server's user owns.
  disk <- small_disk("2m", parent = postgres_state$dir)
  system2("chown", c("nobody", shQuote(disk)))
  space <- paste0("small_", db$name)
  DBI::dbExecute(postgres_state$admin, sprintf(
    "CREATE TABLESPACE %s LOCATION '%s'", space, disk))
  # Emptied and dropped before the disk is unmounted.
  on.exit({
    if (isTRUE(transacting(db$conn))) DBI::dbExecute(db$conn, "ROLLBACK")
    for (table in DBI::dbListTables(db$conn)) {
      DBI::dbRemoveTable(db$conn, table)
    }
    DBI::dbExecute(postgres_state$admin, paste("DROP TABLESPACE", space))
  }, add = TRUE, after = FALSE)
  DBI::dbExecute(db$conn, paste("SET default_tablespace =", space))
  big <- dump_file(paste0("<d>", paste0(sprintf(
    "<a><k_id>%d</k_id><v>%s</v></a>", 1:60000, strrep("x", 100)),
    collapse = ""), "</d>"))
  begins <- list(
    none = NULL,
    dbBegin = list(begin = DBI::dbBegin, rollback = DBI::dbRollback),
    sql = list(begin = function(conn) DBI::dbExecute(conn, "BEGIN"),
               rollback = function(conn) DBI::dbExecute(conn, "ROLLBACK")))
  for (how in names(begins)) {
    before <- db_state(db$conn)
    if (!is.null(begins[[how]])) {
      begins[[how]]$begin(db$conn)
      DBI::dbExecute(db$conn, "CREATE TABLE mine (y INTEGER)")
    }
    err <- expect_error(write_xml_tables(big, db$conn, chunk_rows = 5000),
                        class = "quarnex_error_database")
    expect_match(conditionMessage(err),
                 "^could not write to table 'a': .*No space left on device",
                 info = how)
    if (how == "none") {
      expect_match(conditionMessage(err), "the load was rolled back$")
      expect_false(transacting(db$conn))
    } else {
      expect_match(conditionMessage(err), "still open$", info = how)
      # Open, and usable: the caller's table is there.
      expect_setequal(DBI::dbListTables(db$conn), c(names(before), "mine"))
      begins[[how]]$rollback(db$conn)
    }
    expect_identical(db_state(db$conn), before, info = how)
    expect_clean_connection(db$conn, db$connect, how)
  }
})
