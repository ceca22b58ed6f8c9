#' Load an XML table dump into a database
#'
#' Reads a dump a chunk of rows at a time, as `read_xml_tables_chunked()`
#' does, and appends each chunk to its table in a DBI connection, so that
#' the dump's tables are never held whole in R: the memory a load takes
#' follows `chunk_rows` and the number of tables, not the size of the dump.
#' A first pass over the file, as [list_xml_tables()] makes it, learns the
#' tables and their columns, so that every name is settled and every table
#' that exists is found before anything is written.
#'
#' @param file A path: a plain file, a file compressed with gzip, bzip2 or
#'   xz, or a `.zip` archive. A connection cannot be read twice, and is
#'   refused.
#' @param conn A connection from [DBI::dbConnect()].
#' @param prefix A string put before the name of every table in the
#'   database, as in `"run1_"`; by default none.
#' @param table_names `NULL`, or a function that takes the names of the
#'   dump's tables (a character vector, in the order they are written) and
#'   returns their names in the database, one for each. `prefix` goes before
#'   what it returns.
#' @param overwrite,append As in [DBI::dbWriteTable()]: with `overwrite =
#'   TRUE` a table that exists is dropped and made anew; with `append =
#'   TRUE` the rows go after those of a table that exists. A table that
#'   exists is an error with neither; both at once are an error.
#' @param transaction Whether the load is one transaction, so that an error
#'   part of the way leaves the database as it was (see "Transactions").
#'   `FALSE` begins none: each write stands as the backend runs it.
#' @param chunk_rows The number of rows of a table read and written at a
#'   time. Larger chunks write a little faster and take more memory while
#'   they fill: every table of the dump holds up to one chunk at a time.
#' @param tables `NULL` to load every table, or the names of the tables to
#'   load, as in [read_xml_tables()]. The others are read past.
#' @param types The types of the columns, as for [read_xml_tables()]. The
#'   database keeps them as its own types are: SQLite keeps integers,
#'   doubles and text, and takes logicals as the integers 0 and 1 and
#'   factors as their labels.
#' @inheritParams read_xml_tables
#'
#' @return The mapping of the dump's names to the database's, invisibly: a
#'   data frame with one row per column written, in the order they are
#'   written, with `table` and `column`, the names in the dump (`column` as
#'   [read_xml_tables()] names it), and `db_table` and `db_column`, the
#'   names in the database. A table without columns has one row, with
#'   `column`, `db_table` and `db_column` `NA`.
#'
#' @section Names:
#' A table keeps its name in the dump, a column its name in
#' [read_xml_tables()]'s result (`"index2"` for `"index"`), except where a
#' database could not take it. A table's name is first what `table_names`
#' returns, if it is given, after `prefix`. Then, among the tables written,
#' and among the columns of each table:
#' * an empty name becomes `"unnamed"`;
#' * a table's name that begins with `"sqlite_"`, which SQLite keeps for its
#'   own tables, gets an underscore before it;
#' * a name that repeats an earlier one gets a suffix: the second `"x"`
#'   becomes `"x_1"`, the third `"x_2"`, and so on, each suffix passing over
#'   any name that is already there. Names that differ only in the case of
#'   ASCII letters are repeats, as SQLite, DuckDB and MySQL take them for
#'   the same name: `"Site"` after `"site"` becomes `"Site_1"`.
#'
#' The rule is the same on every backend, so a dump gets the same names in
#' any database; the returned mapping says which names changed. A record
#' that repeats a field gives its table two columns of that name in the
#' read, the later copies empty (the value that wins is the last one): in
#' the database the copy becomes `"x_1"`. Names longer than a backend takes
#' (63 bytes in PostgreSQL, 64 characters in MySQL) are left to it. The
#' tables go into the connection's default schema.
#'
#' @section Tables without columns:
#' A table whose records have no fields has rows but no columns, as has the
#' table `""` that text straight under the root makes. A database table
#' needs a column, so these are not written: they are listed in the
#' mapping with `db_table` `NA`, and one warning of class
#' `"quarnex_warning_no_columns"` names them. `tables` leaves them out
#' without a warning.
#'
#' @section Transactions:
#' By default the load is one transaction: an error part of the way (a
#' value that its column's type cannot read, a write that the database
#' refuses, an interrupt) undoes every table it made, dropped or appended
#' to, on backends whose table creation is transactional, as SQLite,
#' DuckDB and PostgreSQL are. MySQL and MariaDB commit at every `CREATE
#' TABLE` and `DROP TABLE`, so there a failed load leaves the tables it
#' made, and `transaction` guards only the rows.
#'
#' Inside a transaction that the caller has opened, the load joins it and
#' begins none: it commits nothing, and the caller's [DBI::dbCommit()] or
#' [DBI::dbRollback()] (or [DBI::dbWithTransaction()]) settles it with the
#' rest of the caller's work. How the load knows:
#' * On SQLite it marks a savepoint, through RSQLite's `dbBegin(conn, name
#'   = )`. A savepoint nests in any open transaction, also one begun by
#'   `dbExecute(conn, "BEGIN")`, and begins one where none is open. On an
#'   error the load rolls back to it, which undoes its own writes only and
#'   leaves the caller's transaction open, with the caller's writes.
#' * Elsewhere DBI has no query for an open transaction, but its rule is
#'   that [DBI::dbBegin()] fails inside one: where `dbBegin()` fails on a
#'   valid connection, the load joins the open transaction, and on an error
#'   leaves what it wrote to the caller's rollback. A transaction begun
#'   by SQL of the caller's own rather than by `dbBegin()` may go unseen
#'   there, and be committed at the end of the load.
#'
#' A backend without transactions is an error unless `transaction = FALSE`.
#' Without a transaction SQLite makes each chunk a transaction of its own,
#' which is slower, and an error leaves what was written.
#'
#' For a cluster, each worker loads its dumps into its own database file,
#' or into a server database that takes concurrent writers, such as
#' PostgreSQL: SQLite takes one writer at a time, and the others wait for
#' it or fail as busy.
#'
#' @section Errors:
#' Arguments that are not as described fail with a condition of class
#' `"quarnex_error_argument"`; a table that exists in the database, with
#' neither `overwrite` nor `append`, with `"quarnex_error_exists"`, naming
#' the tables; with `append = TRUE`, a table in the database that lacks
#' some of the dump's columns with `"quarnex_error_columns"`; a backend
#' without transactions, unless `transaction = FALSE`, with
#' `"quarnex_error_transaction"`. All of them are raised before anything is
#' written, and also have the class `"quarnex_error"`. A dump that cannot
#' be read, or is malformed, fails as in [read_xml_tables()], with the same
#' classes (`"quarnex_error_file"`, `"quarnex_error_parse"` naming the file,
#' and so on), and a write the database refuses with the backend's own
#' error.
#'
#' @seealso [read_xml_tables()], which reads the whole dump into R.
#' @export
#' @examplesIf requireNamespace("RSQLite", quietly = TRUE)
#' path <- system.file("extdata", "sample.xml", package = "quarnex")
#' db <- tempfile(fileext = ".sqlite")
#' conn <- DBI::dbConnect(RSQLite::SQLite(), db)
#'
#' mapping <- write_xml_tables(path, conn)
#' DBI::dbListTables(conn)
#' DBI::dbGetQuery(conn, "SELECT site_id, name FROM site")
#'
#' # The same dump again, under other names, with NULL where a record
#' # leaves a field out.
#' write_xml_tables(path, conn, prefix = "run2_", missing = "na")
#' DBI::dbGetQuery(conn, "SELECT count(*) AS n FROM run2_reading")
#'
#' DBI::dbDisconnect(conn)
#' unlink(db)
write_xml_tables <- function(file, conn, prefix = "", table_names = NULL,
                             overwrite = FALSE, append = FALSE,
                             transaction = TRUE, chunk_rows = 50000,
                             entry = NULL, chunk_size = 8 * 1024^2,
                             threads = NULL, progress = show_progress(),
                             tables = NULL, missing = c("fill", "na"),
                             types = "character") {
  call <- sys.call()
  bad <- function(message) abort(message, "quarnex_error_argument", call)
  if (inherits(file, "connection")) {
    bad("`file` must be a path: a connection cannot be read twice")
  }
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    bad(if (is.character(file) && !length(file)) {
      "`file` is character(0): give the path of one dump"
    } else {
      "`file` must be a path (a single string)"
    })
  }
  # A DBIConnection's class comes from DBI, so DBI is loaded if it is one.
  if (!inherits(conn, "DBIConnection")) {
    bad("`conn` must be a DBI connection, as DBI::dbConnect() gives")
  }
  if (!DBI::dbIsValid(conn)) {
    bad("`conn` is not a valid connection: it has been closed")
  }
  if (!is.character(prefix) || length(prefix) != 1 || is.na(prefix)) {
    bad("`prefix` must be a single string")
  }
  if (!is.null(table_names) && !is.function(table_names)) {
    bad("`table_names` must be NULL or a function")
  }
  for (flag in c("overwrite", "append", "transaction")) {
    value <- get(flag)
    if (!is.logical(value) || length(value) != 1 || is.na(value)) {
      bad(sprintf("`%s` must be TRUE or FALSE", flag))
    }
  }
  if (overwrite && append) {
    bad("`overwrite` and `append` cannot both be TRUE")
  }
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1 ||
      !is.finite(chunk_rows) || chunk_rows < 1 ||
      chunk_rows != trunc(chunk_rows)) {
    bad("`chunk_rows` must be a whole number of at least 1")
  }
  if (!is.null(tables) &&
      (!is.character(tables) || anyNA(tables) || anyDuplicated(tables))) {
    bad("`tables` must be NULL or the names of tables, each once")
  }

  listed <- list_xml_tables(file, entry = entry, chunk_size = chunk_size,
                            threads = threads, progress = progress)
  listing <- listed
  # A table in `tables` that the dump lacks is left to the read, which
  # names the tables the dump holds before it hands over any rows.
  if (!is.null(tables)) {
    listing <- listing[stats::na.omit(match(enc2utf8(tables),
                                            listing$table)), ]
  }
  plan <- write_plan(listing, prefix, table_names, call)
  written <- !is.na(plan$db_table)
  found <- logical(nrow(plan))
  found[written] <- vapply(plan$db_table[written], function(name) {
    isTRUE(DBI::dbExistsTable(conn, name))
  }, TRUE, USE.NAMES = FALSE)
  if (any(found) && !overwrite && !append) {
    abort(sprintf(
      paste("%s %s already in the database; give `overwrite = TRUE` to",
            "replace, or `append = TRUE` to add rows"),
      listed_names(plan$db_table[found]),
      if (sum(found) == 1) "is" else "are"
    ), "quarnex_error_exists", call)
  }
  if (append) {
    for (i in which(found)) {
      have <- fold_case(DBI::dbListFields(conn, plan$db_table[i]))
      lacking <- plan$db_columns[[i]][!fold_case(plan$db_columns[[i]]) %in%
                                        have]
      if (length(lacking)) {
        abort(sprintf("table '%s' in the database has no column %s",
                      plan$db_table[i], listed_names(lacking, "or")),
              "quarnex_error_columns", call)
      }
    }
  }

  finish <- begin_load(conn, transaction, call)
  done <- FALSE
  on.exit(if (!done) finish(FALSE))
  # Tables are found by name through an environment: a match() against all
  # the names for every chunk would cost the number of tables each time.
  index <- list2env(stats::setNames(as.list(seq_len(nrow(plan))),
                                    paste0("t", plan$table, recycle0 = TRUE)))
  made <- !written
  store <- function(table, chunk, pos) {
    i <- index[[paste0("t", table)]]
    if (is.null(i)) {
      abort(sprintf("the dump changed while it was read: it has a table '%s'",
                    table), "quarnex_error_changed", call)
    }
    if (!written[i]) return(TRUE)
    # Databases keep a factor as its labels; made here, the backend has
    # none to warn of.
    factors <- vapply(chunk, is.factor, TRUE)
    if (any(factors)) chunk[factors] <- lapply(chunk[factors], as.character)
    if (!made[i]) {
      if (!identical(names(chunk), plan$columns[[i]])) {
        abort(sprintf("the dump changed while it was read: table '%s'",
                      table), "quarnex_error_changed", call)
      }
      if (found[i] && overwrite) {
        DBI::dbRemoveTable(conn, plan$db_table[i])
      }
      names(chunk) <- plan$db_columns[[i]]
      if (!found[i] || overwrite) {
        DBI::dbCreateTable(conn, plan$db_table[i], chunk[0, , drop = FALSE])
      }
      made[i] <<- TRUE
    } else {
      names(chunk) <- plan$db_columns[[i]]
    }
    DBI::dbAppendTable(conn, plan$db_table[i], chunk)
    TRUE
  }
  read_chunked(file, store, chunk_rows, entry, chunk_size, threads, progress,
               tables, missing, types, call, listing = listed)
  finish(TRUE)
  done <- TRUE

  if (any(!written)) {
    warning(structure(
      class = c("quarnex_warning_no_columns", "quarnex_warning", "warning",
                "condition"),
      list(message = sprintf(
        "%s no columns, and %s not written: %s",
        if (sum(!written) == 1) "a table has" else "tables have",
        if (sum(!written) == 1) "is" else "are",
        listed_names(plan$table[!written])), call = call)))
  }
  invisible(mapping_frame(plan))
}

# The tables to write, in the order of `listing` (list_xml_tables()' rows):
# `table` and `columns`, the dump's names; `db_table` and `db_columns`, the
# database's, with db_table NA for a table without columns.
write_plan <- function(listing, prefix, table_names, call) {
  plan <- data.frame(table = listing$table, stringsAsFactors = FALSE)
  plan$columns <- listing$columns
  written <- lengths(plan$columns) > 0
  names <- plan$table[written]
  if (!is.null(table_names) && length(names)) {
    given <- table_names(names)
    if (!is.character(given) || length(given) != length(names) ||
        anyNA(given)) {
      abort(sprintf(paste(
        "`table_names` must return a name for each of the %d tables it is",
        "given, as a character vector with no NA"), length(names)),
        "quarnex_error_argument", call)
    }
    names <- enc2utf8(as.vector(given))
  }
  names <- paste0(enc2utf8(prefix), names)
  names[!nzchar(names)] <- "unnamed"
  reserved <- startsWith(fold_case(names), "sqlite_")
  names[reserved] <- paste0("_", names[reserved])
  plan$db_table <- rep(NA_character_, nrow(plan))
  plan$db_table[written] <- unique_names(names)
  plan$db_columns <- lapply(plan$columns, function(columns) {
    columns[!nzchar(columns)] <- "unnamed"
    unique_names(columns)
  })
  plan
}

# Names made unlike one another without regard to the case of ASCII
# letters, the only case that SQLite and DuckDB fold: make.unique() on the
# folded names, which passes over every name already there, and the suffix
# it adds put after the name as it was spelt.
unique_names <- function(x) {
  key <- fold_case(x)
  if (!anyDuplicated(key)) return(x)
  unique_key <- make.unique(key, sep = "_")
  changed <- unique_key != key
  x[changed] <- paste0(x[changed],
                       substring(unique_key[changed], nchar(key[changed]) + 1))
  x
}

# tolower() would fold other letters too, as the locale has them.
fold_case <- function(x) {
  chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)
}

listed_names <- function(x, last = "and") {
  x <- ifelse(nzchar(x), paste0("'", x, "'"), "'' (the text under the root)")
  if (length(x) > 10) x <- c(x[1:10], sprintf("%d more", length(x) - 10))
  if (length(x) == 1) return(x)
  paste(paste(x[-length(x)], collapse = ", "), last, x[length(x)])
}

mapping_frame <- function(plan) {
  n <- pmax(lengths(plan$columns), 1L)
  flat <- function(x) {
    as.character(unlist(lapply(x, function(names) {
      if (length(names)) names else NA_character_
    }), use.names = FALSE))
  }
  data.frame(table = rep(plan$table, n), column = flat(plan$columns),
             db_table = rep(plan$db_table, n), db_column = flat(plan$db_columns),
             stringsAsFactors = FALSE)
}

# Begins the load's transaction, or joins the caller's, and returns the
# function that ends it: finish(TRUE) commits what the load began, and
# finish(FALSE) undoes the load's writes where it can.
begin_load <- function(conn, transaction, call) {
  if (!transaction) return(function(ok) invisible())
  # RSQLite's savepoints nest in a transaction however it was begun, and
  # begin one outside any; rolling back to one undoes this load alone.
  if (inherits(conn, "SQLiteConnection") &&
      !isTRUE(getOption("quarnex.test_generic_transactions"))) {
    savepoint <- "quarnex_write_xml_tables"
    DBI::dbBegin(conn, name = savepoint)
    return(function(ok) {
      if (ok) DBI::dbCommit(conn, name = savepoint) else
        rollback_quietly(DBI::dbRollback(conn, name = savepoint), call)
    })
  }
  if (is.null(methods::selectMethod("dbBegin", class(conn), optional = TRUE))) {
    abort(paste("the connection's backend has no transactions; give",
                "`transaction = FALSE` to load without one"),
          "quarnex_error_transaction", call)
  }
  # DBI's rule: dbBegin() fails inside an open transaction. The caller's
  # transaction is the caller's to end.
  began <- tryCatch({
    DBI::dbBegin(conn)
    TRUE
  }, error = function(e) FALSE)
  if (!began) return(function(ok) invisible())
  function(ok) {
    if (ok) DBI::dbCommit(conn) else
      rollback_quietly(DBI::dbRollback(conn), call)
  }
}

# A rollback that fails must not hide the error that called for it.
rollback_quietly <- function(expr, call) {
  tryCatch(expr, error = function(e) {
    warning(structure(
      class = c("quarnex_warning_rollback", "quarnex_warning", "warning",
                "condition"),
      list(message = paste("the load's writes could not be rolled back:",
                           conditionMessage(e)), call = call)))
  })
  invisible()
}
