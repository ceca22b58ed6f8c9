# Databases on files, closed and deleted when the test that opened them
# ends. `connect()` opens another connection to the same file, closed at the
# same time.
sqlite_file <- function(env = parent.frame()) {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  path <- tempfile(fileext = ".sqlite")
  connect <- tracked_connections(
    function() DBI::dbConnect(RSQLite::SQLite(), path),
    function() unlink(path), env)
  list(conn = connect(), path = path, connect = connect, backend = "SQLite")
}

# A function that opens a connection with `open()`; every connection it
# opened is closed when the test in `env` ends, and then `finally()` runs.
tracked_connections <- function(open, finally, env) {
  opened <- list()
  close_all <- function() {
    for (each in opened) {
      if (DBI::dbIsValid(each)) DBI::dbDisconnect(each)
    }
    finally()
  }
  do.call(on.exit, list(substitute(close_all(), list(close_all = close_all)),
                        add = TRUE), envir = env)
  function() {
    conn <- open()
    opened[[length(opened) + 1L]] <<- conn
    conn
  }
}

# A folder shared with a child R process that the test in `env` starts,
# deleted when the test ends: `at(name)` is a file's path in it, and
# `wait_for(name)` gives the file's lines once the child has written it
# whole (its last line "end"), or NULL after two minutes.
child_folder <- function(env = parent.frame()) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(dir, recursive = TRUE),
                                   list(dir = dir)), add = TRUE), envir = env)
  at <- function(name) file.path(dir, name)
  wait_for <- function(name) {
    for (i in seq_len(2400)) {
      if (file.exists(at(name))) {
        out <- readLines(at(name), warn = FALSE)
        if (length(out) && out[length(out)] == "end") return(out)
      }
      Sys.sleep(0.05)
    }
    NULL
  }
  list(dir = dir, at = at, wait_for = wait_for)
}

# A database of its own on `backend`, as sqlite_file() and
# postgres_database() make them.
test_database <- function(backend, env = parent.frame()) {
  switch(backend,
         SQLite = sqlite_file(env),
         PostgreSQL = postgres_database(env),
         stop("no backend ", backend))
}

# One test for each backend from the same body, which finds its database in
# `db` and the backend's name in `backend`.
backend_test <- function(desc, code, backends = c("SQLite", "PostgreSQL")) {
  code <- substitute(code)
  for (backend in backends) {
    body <- substitute({
      backend <- name
      db <- test_database(name)
      code
    }, list(name = backend, code = code))
    eval(call("test_that", sprintf("%s, on %s", desc, backend), body),
         parent.frame())
  }
}

# The pattern of a backend's message for a row that a UNIQUE column refuses.
unique_violation <- "UNIQUE|duplicate key value"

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

# A table as a database gives it back, in the order it was written: a table
# that rows were only ever added to holds them in that order in PostgreSQL's
# pages.
db_table <- function(conn, name) {
  order <- if (inherits(conn, "PqConnection")) "ctid" else "rowid"
  DBI::dbGetQuery(conn, paste("SELECT * FROM",
                              DBI::dbQuoteIdentifier(conn, name),
                              "ORDER BY", order))
}

# A table of a read as the database keeps it: factors as their labels,
# logicals as 0 and 1 where there is no boolean type (SQLite), NaN as NULL
# (RSQLite and RPostgres both write it so), a plain list of columns without
# row names.
as_stored <- function(x, conn = NULL) {
  booleans <- inherits(conn, "PqConnection")
  lapply(unclass(x), function(column) {
    if (is.factor(column)) return(as.character(column))
    if (is.logical(column) && !booleans) return(as.integer(column))
    if (is.double(column)) column[is.nan(column)] <- NA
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
    expect_identical(unname(as.list(back)),
                     unname(as_stored(read[[table]], conn)))
  }
}

# Whether SQLite holds the connection inside a transaction: BEGIN fails in
# one and nowhere else, and a deferred BEGIN takes no lock. NA for any other
# failure, so that a broken connection is not read as either.
sqlite_transacting <- function(conn) {
  tryCatch({
    DBI::dbExecute(conn, "BEGIN")
    DBI::dbExecute(conn, "ROLLBACK")
    FALSE
  }, error = function(e) {
    if (grepl("within a transaction", conditionMessage(e))) TRUE else NA
  })
}

# Whether the database holds the connection inside a transaction, a failed
# one included.
transacting <- function(conn) {
  if (inherits(conn, "PqConnection")) return(postgres_transacting(conn))
  sqlite_transacting(conn)
}

# After a failed load: the connection works, holds no transaction, and a
# load on it is committed, as another connection, that `connect()` opens,
# sees.
expect_clean_connection <- function(conn, connect, label = "") {
  expect_true(DBI::dbIsValid(conn), label = label)
  expect_false(transacting(conn), label = label)
  fresh <- dump_file("<d><fresh><n>1</n></fresh><fresh><n>2</n></fresh></d>")
  write_xml_tables(fresh, conn, overwrite = TRUE)
  other <- connect()
  on.exit(if (DBI::dbIsValid(other)) DBI::dbDisconnect(other), add = TRUE)
  expect_identical(db_table(other, "fresh"), data.frame(n = c("1", "2")),
                   label = label)
  DBI::dbRemoveTable(conn, "fresh")
}

# A file system of `size` mounted on a new directory in `parent`, unmounted
# when the test that asked for it ends. Mounting needs root; elsewhere the
# test is skipped.
small_disk <- function(size = "1m", env = parent.frame(), parent = tempdir()) {
  skip_on_os(c("windows", "mac"))
  skip_if_not(Sys.info()[["effective_user"]] == "root",
              "mounting a small file system needs root")
  dir <- tempfile("disk", tmpdir = parent)
  dir.create(dir)
  status <- suppressWarnings(system2(
    "mount", c("-t", "tmpfs", "-o", paste0("size=", size), "tmpfs", dir),
    stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) {
    unlink(dir, recursive = TRUE)
    skip("cannot mount a small tmpfs here")
  }
  do.call(on.exit, list(substitute({
    system2("umount", c("-l", dir), stdout = FALSE, stderr = FALSE)
    unlink(dir, recursive = TRUE)
  }, list(dir = dir)), add = TRUE), envir = env)
  dir
}
