# What loads into PostgreSQL do of their own; the load tests of
# test-write_xml_tables.R run on PostgreSQL as well.

test_that("rows reach PostgreSQL by COPY, one statement a chunk, and never by INSERT", {
  db <- postgres_database()
  DBI::dbExecute(db$conn, "SET log_statement = 'all'")
  path <- dump_file(dump(rep("<copied><k_id>1</k_id><v>x</v></copied>", 5)))
  write_xml_tables(path, db$conn, chunk_rows = 2)
  sent <- grep('"copied"', postgres_log(), value = TRUE)
  expect_length(grep('COPY "copied" \\("k_id", "v"\\) FROM STDIN', sent), 3)
  expect_length(grep("INSERT", sent), 0)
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
