# Databases on files, closed and deleted when the test that opened them
# ends.
sqlite_file <- function(env = parent.frame()) {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  path <- tempfile(fileext = ".sqlite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), path)
  do.call(on.exit, list(substitute({
    if (DBI::dbIsValid(conn)) DBI::dbDisconnect(conn)
    unlink(path)
  }, list(conn = conn, path = path)), add = TRUE), envir = env)
  list(conn = conn, path = path)
}

duckdb_file <- function(env = parent.frame()) {
  skip_if_not_installed("DBI")
  skip_if_not_installed("duckdb")
  path <- tempfile(fileext = ".duckdb")
  conn <- DBI::dbConnect(duckdb::duckdb(), path)
  do.call(on.exit, list(substitute({
    if (DBI::dbIsValid(conn)) DBI::dbDisconnect(conn, shutdown = TRUE)
    unlink(c(path, paste0(path, ".wal")))
  }, list(conn = conn, path = path)), add = TRUE), envir = env)
  list(conn = conn, path = path)
}

dump_file <- function(text, env = parent.frame()) {
  path <- tempfile(fileext = ".xml")
  writeBin(charToRaw(enc2utf8(text)), path)
  do.call(on.exit, list(substitute(unlink(path), list(path = path)),
                        add = TRUE), envir = env)
  path
}

# A table as a database gives it back, in the order it was written.
db_table <- function(conn, name) {
  DBI::dbGetQuery(conn, paste("SELECT * FROM",
                              DBI::dbQuoteIdentifier(conn, name),
                              "ORDER BY rowid"))
}

# A table of a read as SQLite keeps it: factors as their labels, logicals as
# 0 and 1, a plain list of columns without row names.
as_stored <- function(x) {
  lapply(unclass(x), function(column) {
    if (is.factor(column)) return(as.character(column))
    if (is.logical(column)) return(as.integer(column))
    column
  })
}

# Every table the database holds with its rows, to tell that a load left it
# as it was.
db_state <- function(conn) {
  names <- sort(DBI::dbListTables(conn))
  stats::setNames(lapply(names, function(name) db_table(conn, name)), names)
}

# Checks that the database holds the tables of `read` under the names that
# `mapping` gives, with the values SQLite keeps.
expect_loaded <- function(conn, mapping, read) {
  for (table in unique(mapping$table[!is.na(mapping$db_table)])) {
    mine <- mapping[mapping$table == table, ]
    back <- db_table(conn, mine$db_table[1])
    expect_identical(names(back), mine$db_column)
    expect_identical(unname(as.list(back)), unname(as_stored(read[[table]])))
  }
}
