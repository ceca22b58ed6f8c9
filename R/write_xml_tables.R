#' Load an XML table dump into a database
#'
#' Reads a dump a chunk of rows at a time, as `read_xml_tables_chunked()`
#' does, and appends each chunk to its table in a DBI connection, so that
#' the dump's tables are never held whole in R: the memory a load takes
#' follows `chunk_rows` and the number of tables, not the size of the dump.
#' A first pass over the file, as [list_xml_tables()] makes it, learns the
#' tables and their columns, and the types that `types = "guess"` gives
#' them over the whole dump, so that every name and type is settled and
#' every table that exists is found before anything is written; the rows are
#' read in a second pass. A file that changes in between fails the load, as
#' in [read_xml_tables_chunked()]. A file whose text fits in one part of
#' that read is read once, as `read_xml_tables_chunked()` reads it.
#'
#' Several files load as one dump, in one transaction: the database gets
#' the tables that [read_xml_tables()] gives of the same files, with the
#' same rows, columns and types, and `id` names a column that holds each
#' row's file. A failure in any of them (named in the message) undoes the
#' whole load.
#'
#' With `attributes = TRUE`, the attributes of records are loaded as the
#' cells [read_xml_tables()] makes of them, in both passes. What the load
#' could not put in a cell (see [process_xml()]) is told once it is
#' committed, in one warning of class `"quarnex_warning_unread"` for the
#' whole load, over every file: the warning [read_xml_tables()] gives of
#' the same files, with the same counts and first places.
#'
#' @param file A path: a plain file, a file compressed with gzip, bzip2 or
#'   xz, or a `.zip` archive; or several paths, loaded as one dump. A
#'   connection cannot be read twice, and is refused.
#' @param conn A connection from [DBI::dbConnect()]. Give either `conn` or
#'   `connect`.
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
#'   doubles and text, and takes logicals as the integers 0 and 1,
#'   factors as their labels, and complex numbers (which `"guess"` finds
#'   in values such as `"1+2i"`) as text that [as.complex()] reads back to
#'   the same numbers. PostgreSQL keeps them as `integer`, `double
#'   precision`, `boolean` and `text` (factors and complex numbers as on
#'   SQLite); RPostgres sends the rows with `COPY`.
#' @param connect A function of no arguments that opens a connection, as
#'   `function() DBI::dbConnect(RPostgres::Postgres(), dbname = "runs")`, in
#'   place of `conn`: the files are then spread over the workers of the
#'   current [future::plan()], each loaded in a transaction of its own (see
#'   "Loads by workers").
#' @param skip_loaded With `connect`: whether to leave out the files whose
#'   path is in the `id` column of a table of the load already, so that a
#'   second call loads only what the first did not, and adds to the tables
#'   it made. Needs `id`.
#' @inheritParams read_xml_tables
#'
#' @return The mapping of the dump's names to the database's, invisibly: a
#'   data frame with one row per column written, in the order they are
#'   written, with `table` and `column`, the names in the dump (`column` as
#'   [read_xml_tables()] names it, with the same `id` and `name_repair`),
#'   and `db_table` and `db_column`, the
#'   names in the database. A table without columns has one row, with
#'   `column`, `db_table` and `db_column` `NA`.
#'
#' With `connect`, the result is instead a data frame with a row for each
#' file: `file`, `ok` (whether its rows are in the database), `skipped`
#' (loaded by an earlier call, with `skip_loaded`), `rows` (the rows it
#' wrote) and `error` (why it failed, or `NA`), invisibly, with the mapping
#' as its attribute `"mapping"`.
#'
#' @section Loads by workers:
#' With `connect`, the files are spread over the workers of the current
#' future plan, a future for each share of the files (a few shares a
#' worker): `plan(multisession)` on one machine,
#' `plan(cluster, workers = hosts)` over several, or future.batchtools on a
#' Slurm or SGE cluster. Each worker lists its share of the files, and the
#' listings are combined as one pass over all the files in their order
#' would have made them: the tables and columns in the order they first
#' come, and the types that `types = "guess"` gives over every file. The
#' calling process then makes the tables, in a transaction of its own that
#' it commits before any worker writes, so that workers never race to make
#' a table. Each worker opens its own connections with `connect()`, and
#' loads each file in a transaction of its own: a file that fails (a
#' malformed dump, a value its column's type cannot read, a worker that
#' dies) leaves nothing of itself, and the others land. The database gets
#' the tables, types and rows that one load of all the files gives, the
#' rows in another order.
#'
#' The files that did not load are named in a warning of class
#' `"quarnex_warning_failed_files"`, and in the result. A second call with
#' `skip_loaded = TRUE` and the same `id` loads only the files whose rows
#' are not in the database, so that a reload never repeats rows. `n_max`
#' and `transaction = FALSE` are not taken with `connect`. SQLite takes one
#' writer at a time: there, workers wait for each other.
#'
#' @section Names:
#' A table keeps its name in the dump, a column its name in
#' [read_xml_tables()]'s result (`"index2"` for `"index"`, and as
#' `name_repair` makes it, which comes first), except where a database
#' could not take it. A table's name is first what `table_names`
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
#' the database the copy becomes `"x_1"`. The tables go into the
#' connection's default schema.
#'
#' PostgreSQL keeps the first 63 bytes of a longer name, without an error,
#' so that two names that begin alike would meet there: on PostgreSQL a
#' name is cut so first, where a character begins, and a repeat's suffix
#' takes the place of its last characters (`"aaa...a_1"`, 63 bytes), so
#' that the mapping gives the names the database holds. PostgreSQL keeps
#' the case of a name, as DBI quotes every name: a table `"Site"` already
#' in the database is not the dump's `"site"` there, and with `append =
#' TRUE` the columns of a table that exists must match the dump's in case.
#' Names longer than other backends take (64 characters in MySQL) are left
#' to them.
#'
#' @section Tables without columns:
#' A table whose records have no fields has rows but no columns, as has the
#' table `""` that text straight under the root makes. A database table
#' needs a column, so these are not written: they are listed in the
#' mapping with `db_table` `NA`, and one warning of class
#' `"quarnex_warning_no_columns"` names them. `tables` leaves them out
#' without a warning. With `id`, every table has its `id` column, as in
#' [read_xml_tables()], and is written.
#'
#' @section Transactions:
#' By default the load is one transaction: an error part of the way (a
#' value that its column's type cannot read, a write that the database
#' refuses, a commit that fails, an interrupt) undoes every table it made,
#' dropped or appended to, on backends whose table creation is
#' transactional, as SQLite, DuckDB and PostgreSQL are. MySQL and MariaDB
#' commit at every `CREATE TABLE` and `DROP TABLE`, so there a failed load
#' leaves the tables it made, and `transaction` guards only the rows.
#'
#' Whatever fails, the commit included, the load leaves no transaction of
#' its own open. On SQLite, in its default journal mode, a commit fails as
#' `"database is locked"` while another connection reads the file; the
#' load then rolls back, which takes no lock, so that the file is free
#' again for other connections and the next load on the connection is
#' committed.
#'
#' Inside a transaction that the caller has opened, the load joins it and
#' begins none: it commits nothing, and the caller's [DBI::dbCommit()] or
#' [DBI::dbRollback()] (or [DBI::dbWithTransaction()]) settles it with the
#' rest of the caller's work. How the load knows, and what an error leaves:
#' * On SQLite, [DBI::dbBegin()] fails inside any open transaction, also
#'   one begun by `dbExecute(conn, "BEGIN")`. The load then marks a
#'   savepoint, through RSQLite's `dbBegin(conn, name = )`, and on an error
#'   rolls back to it, which undoes its own writes only and leaves the
#'   caller's transaction open, with the caller's writes. SQLite itself
#'   ends the whole transaction on some errors, a full disk among them: the
#'   caller's earlier work in it is undone too, and the connection is in no
#'   transaction. The error says which of the two happened.
#' * On PostgreSQL (RPostgres), the server says whether a transaction is
#'   open, however it was begun. Inside one the load marks a savepoint and
#'   on an error rolls back to it, which undoes its own writes only and
#'   leaves the caller's transaction open and usable again (an error in
#'   PostgreSQL otherwise fails the whole transaction). A caller's
#'   transaction that has failed already is refused before anything is
#'   written. The load begins and ends its own transaction in SQL, so that
#'   RPostgres's own record of transactions is left as it was.
#' * Elsewhere DBI has no query for an open transaction, but its rule is
#'   that `dbBegin()` fails inside one: where `dbBegin()` fails on a valid
#'   connection, the load joins the open transaction, and on an error
#'   leaves what it wrote to the caller's rollback; the error says so, or
#'   says that the transaction has ended where `dbBegin()` works again. A
#'   transaction begun by SQL of the caller's own rather than by `dbBegin()`
#'   may go unseen there, and be committed at the end of the load.
#'
#' An interrupt undoes the load as an error does; a second interrupt waits
#' until that is done. A backend without transactions is an error unless
#' `transaction = FALSE`. Without a transaction SQLite makes each chunk a
#' transaction of its own, which is slower, and an error leaves what was
#' written.
#'
#' For a cluster, each worker loads its dumps into its own database file,
#' or into a server database that takes concurrent writers, such as
#' PostgreSQL: SQLite takes one writer at a time, and the others wait for
#' it or fail as busy.
#'
#' @section Errors:
#' Arguments that are not as described fail with a condition of class
#' `"quarnex_error_argument"` (a connection, or a `file` that is not paths,
#' also of class `"quarnex_error_file"`, as in [read_xml_tables_chunked()]);
#' a table that exists in the database, with
#' neither `overwrite` nor `append`, with `"quarnex_error_exists"`, naming
#' the tables; with `append = TRUE`, a table in the database that lacks
#' some of the dump's columns with `"quarnex_error_columns"`; a backend
#' without transactions, unless `transaction = FALSE`, with
#' `"quarnex_error_transaction"`. All of them are raised before anything is
#' written, and also have the class `"quarnex_error"`. A dump that cannot
#' be read, or is malformed, fails as in [read_xml_tables()], with the same
#' classes (`"quarnex_error_file"`, `"quarnex_error_parse"` naming the file,
#' and so on), after the load is undone.
#'
#' An error of the database's own (a lock, a full disk, a constraint), in
#' a write or in the commit, fails the load with `"quarnex_error_database"`.
#' Its message names the table (for the commit, the tables loaded), gives
#' the database's own message, and says what the load left: rolled back,
#' the caller's transaction still open, or ended by the database (see
#' "Transactions"). The backend's error is its `parent`, and its classes
#' follow `"quarnex_error"`, so that a handler of the backend's errors
#' still catches it. Where the load's writes cannot be undone after an
#' error that is not the database's, a warning of class
#' `"quarnex_warning_rollback"` says so.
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
#' # Several dumps in one load, with the file of each row.
#' copy <- file.path(tempdir(), "copy.xml")
#' invisible(file.copy(path, copy))
#' write_xml_tables(c(path, copy), conn, prefix = "both_", id = "file",
#'                  tables = "site")
#' DBI::dbGetQuery(conn,
#'   "SELECT count(DISTINCT file) AS files, count(*) AS n FROM both_site")
#'
#' DBI::dbDisconnect(conn)
#' unlink(c(db, copy))
write_xml_tables <- function(file, conn, prefix = "", table_names = NULL,
                             overwrite = FALSE, append = FALSE,
                             transaction = TRUE, chunk_rows = 50000,
                             entry = NULL, window_bytes = 8 * 1024^2,
                             threads = NULL, progress = show_progress(),
                             tables = NULL, missing = c("fill", "na"),
                             types = "character", id = NULL,
                             attributes = FALSE, n_max = Inf,
                             col_select = NULL, na = c("", "NA"),
                             na_text = FALSE, type_errors = c("error", "na"),
                             name_repair = "minimal", chunk_size = NULL,
                             connect = NULL, skip_loaded = FALSE) {
  call <- sys.call()
  bad <- function(message) abort(message, "quarnex_error_argument", call)
  if (!is.null(chunk_size)) {
    window_bytes <- renamed_chunk_size(chunk_size, !missing(window_bytes),
                                       call)
  }
  check_paths(file, call, twice = TRUE)
  if (missing(conn) == is.null(connect)) {
    bad(paste("give either `conn`, a connection, or `connect`, a function",
              "that opens one for each worker, and not both"))
  }
  if (!is.null(connect) && !is.function(connect)) {
    bad("`connect` must be a function of no arguments that opens a connection")
  }
  check_flag(skip_loaded, "skip_loaded", call)
  if (is.null(connect)) {
    check_connection(conn, call)
    if (skip_loaded) {
      bad("`skip_loaded` is for loads by workers: give `connect` with it")
    }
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
  check_id(id, call)
  check_flag(attributes, "attributes", call)
  check_name_repair(name_repair, call)

  check_n_max(n_max, call)
  check_col_select(col_select, call)

  # The read's first pass, made here, names the tables to write before
  # anything is written, with the columns chosen alone.
  setting <- types_setting(types, enc2utf8, call, na, na_text, type_errors)
  if (length(setting$skip)) {
    bad("col_skip() is not taken by write_xml_tables(): use `col_select`")
  }
  if (!is.null(connect)) {
    if (!transaction) {
      bad(paste("a load by workers gives each file a transaction of its",
                "own: `transaction = FALSE` is not taken with `connect`"))
    }
    if (!identical(n_max, Inf)) {
      bad(paste("`n_max` counts records across files in their order, which",
                "workers do not share: it is not taken with `connect`"))
    }
    return(write_by_workers(
      file, connect, prefix = prefix, table_names = table_names,
      overwrite = overwrite, append = append, chunk_rows = chunk_rows,
      entry = entry, window_bytes = window_bytes, threads = threads,
      tables = tables, missing = missing, types = types, setting = setting,
      id = id, attributes = attributes, col_select = col_select, na = na,
      na_text = na_text, type_errors = type_errors,
      name_repair = name_repair, skip_loaded = skip_loaded, call = call))
  }
  dump <- dump_plan(file, entry, window_bytes, threads, progress,
                    engine_setting(setting), call, attributes,
                    list(n_max = n_max_option(n_max, tables),
                         col_select = col_select_option(col_select)),
                    col_select,
                    whole = list(tables = if (!is.null(tables)) {
                      enc2utf8(tables)
                    }, missing_na = identical(missing[1], "na")))
  rules <- name_rules(conn)
  settled_plan <- table_plan(dump, tables, id, name_repair, prefix,
                             table_names, rules, call)
  dump <- settled_plan$dump
  plan <- settled_plan$plan
  written <- !is.na(plan$db_table)
  found <- existing_tables(conn, plan, overwrite, append, rules, call)

  loaded <- load_dump(file, conn, dump, plan, found, made = !written,
                      overwrite, transaction, chunk_rows, entry, window_bytes,
                      threads, progress, tables, missing, types, id,
                      name_repair, attributes, n_max, col_select, na, na_text,
                      type_errors, call)
  unread <- loaded$unread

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
  # What the load could not put in a cell is told once it is committed.
  warn_unread(unread, call)
  invisible(mapping_frame(plan))
}

# The tables to write of a first pass's listing, and the names the read
# gives their columns, as the database's rules make them.
table_plan <- function(dump, tables, id, name_repair, prefix, table_names,
                       rules, call) {
  listing <- dump$listing
  # A table in `tables` that the dump lacks is left to the read, which
  # names the tables the dump holds before it hands over any rows.
  if (!is.null(tables)) {
    listing <- listing[stats::na.omit(match(enc2utf8(tables),
                                            listing$table)), ]
  }
  # The columns as the read names them, which the database's rules start
  # from.
  dump$tables <- listing$table
  dump$names <- chunk_names(listing$table, listing$columns, id, name_repair,
                            call)
  listing$columns <- dump$names
  list(dump = dump, plan = write_plan(listing, prefix, table_names, call,
                                     rules$limit))
}

# Which of the plan's tables are in the database already, refused unless
# `overwrite` or `append` says what to do with them; with `append`, they
# must hold every column of the dump's. Nothing is written.
existing_tables <- function(conn, plan, overwrite, append, rules, call) {
  written <- !is.na(plan$db_table)
  found <- logical(nrow(plan))
  found[written] <- vapply(plan$db_table[written], function(name) {
    before_load(isTRUE(DBI::dbExistsTable(conn, name)),
                sprintf("could not look for table '%s'", name), call)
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
      have <- rules$fold(before_load(
        DBI::dbListFields(conn, plan$db_table[i]),
        sprintf("could not list the columns of table '%s'", plan$db_table[i]),
        call))
      lacking <- plan$db_columns[[i]][!rules$fold(plan$db_columns[[i]]) %in%
                                        have]
      if (length(lacking)) {
        abort(sprintf("table '%s' in the database has no column %s",
                      plan$db_table[i], listed_names(lacking, "or")),
              "quarnex_error_columns", call)
      }
    }
  }

  found
}

# The load of a dump whose first pass is made and whose tables are planned:
# its rows appended, in a transaction unless `transaction` is FALSE, and
# the tables not `made` yet created from their first chunk. Gives the
# report of what the read could not put in a cell, and the rows written.
load_dump <- function(file, conn, dump, plan, found, made, overwrite,
                      transaction, chunk_rows, entry, window_bytes, threads,
                      progress, tables, missing, types, id, name_repair,
                      attributes, n_max, col_select, na, na_text, type_errors,
                      call) {
  written <- !is.na(plan$db_table)
  rows <- 0
  load <- begin_load(conn, transaction, call)
  # The database's own error, as it was first signalled: the clean-up of
  # the backend's methods can fail in turn and replace it on its way out (a
  # full disk ends SQLite's transaction, and with it the savepoints that
  # RSQLite then rolls back to).
  refused <- NULL
  ask <- function(expr, doing) {
    withCallingHandlers(expr, error = function(e) {
      if (is.null(refused)) refused <<- list(cause = e, doing = doing)
    })
  }
  undo <- function() {
    tryCatch(load$undo(), error = function(e) {
      load_outcome(paste("the load could not be undone:", condition_text(e)),
                   trouble = TRUE)
    })
  }
  # An interrupt passes the error handler below; the load is undone as R
  # unwinds. A second interrupt waits until the undoing is done.
  settled <- FALSE
  on.exit(if (!settled) {
    suspendInterrupts(undone <- undo())
    settled <- TRUE
    if (undone$trouble) warn_rollback(undone$says, call)
  })
  # Tables are found by name through an environment: a match() against all
  # the names for every chunk would cost the number of tables each time.
  index <- list2env(stats::setNames(as.list(seq_len(nrow(plan))),
                                    paste0("t", plan$table, recycle0 = TRUE)))
  store <- function(table, chunk, pos) {
    i <- index[[paste0("t", table)]]
    if (is.null(i)) {
      abort(sprintf("the dump changed while it was read: it has a table '%s'",
                    table), "quarnex_error_changed", call)
    }
    if (!written[i]) return(TRUE)
    # Databases keep a factor as its labels, and a complex number as text;
    # made here, the backend has nothing to warn of or refuse.
    kept_as_text <- vapply(chunk, function(column) {
      is.factor(column) || is.complex(column)
    }, TRUE)
    if (any(kept_as_text)) {
      chunk[kept_as_text] <- lapply(chunk[kept_as_text], as_text)
    }
    name <- plan$db_table[i]
    if (!made[i]) {
      if (!identical(names(chunk), plan$columns[[i]])) {
        abort(sprintf("the dump changed while it was read: table '%s'",
                      table), "quarnex_error_changed", call)
      }
      if (found[i] && overwrite) {
        ask(DBI::dbRemoveTable(conn, name), paste(
          "could not drop", table_named(name, table), "to overwrite it"))
      }
      names(chunk) <- plan$db_columns[[i]]
      if (!found[i] || overwrite) {
        ask(DBI::dbCreateTable(conn, name, chunk[0, , drop = FALSE]),
            paste("could not create", table_named(name, table)))
      }
      made[i] <<- TRUE
    } else {
      names(chunk) <- plan$db_columns[[i]]
    }
    ask(DBI::dbAppendTable(conn, name, chunk),
        paste("could not write to", table_named(name, table)))
    rows <<- rows + nrow(chunk)
    TRUE
  }
  unread <- NULL
  failed <- tryCatch({
    unread <- read_chunked(file, store, chunk_rows, entry, window_bytes,
                           threads, progress, tables, missing, types, call,
                           plan = dump, id = id, name_repair = name_repair,
                           attributes = attributes, n_max = n_max,
                           col_select = col_select, na = na,
                           na_text = na_text, type_errors = type_errors)
    ask(load$commit(), paste(
      "could not commit the load",
      if (any(written & made)) {
        paste(if (sum(written & made) == 1) "of table" else "of tables",
              listed_names(plan$db_table[written & made]))
      }))
    NULL
  }, error = identity)
  if (!is.null(failed)) {
    suspendInterrupts(undone <- undo())
    settled <- TRUE
    if (!is.null(refused)) {
      stop(database_error(refused$cause, refused$doing, undone$says, call))
    }
    if (undone$trouble) warn_rollback(undone$says, call)
    stop(failed)
  }
  settled <- TRUE
  list(unread = unread, rows = rows)
}

# The tables to write, in the order of `listing` (list_xml_tables()' rows):
# `table` and `columns`, the dump's names; `db_table` and `db_columns`, the
# database's, with db_table NA for a table without columns.
write_plan <- function(listing, prefix, table_names, call, limit = NULL) {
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
  plan$db_table[written] <- unique_names(names, limit)
  plan$db_columns <- lapply(plan$columns, function(columns) {
    columns[!nzchar(columns)] <- "unnamed"
    unique_names(columns, limit)
  })
  plan
}

# Names made unlike one another without regard to the case of ASCII
# letters, the only case that SQLite and DuckDB fold: make.unique() on the
# folded names, which passes over every name already there, and the suffix
# it adds put after the name as it was spelt. Names that a backend would
# cut to `limit` bytes are made unique as it keeps them.
unique_names <- function(x, limit = NULL) {
  if (!is.null(limit) && any(nchar(x, "bytes") > limit)) {
    return(unique_names_within(x, limit))
  }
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

# Begins the load's transaction, or joins the caller's, and returns how to
# end it: commit() commits what the load began, and undo() undoes the load's
# writes where it can and says, as `says`, what it left; `trouble` marks an
# outcome that the caller did not ask for (writes that stay, a transaction
# that the database ended).
begin_load <- function(conn, transaction, call) {
  committed <- FALSE
  if (!transaction) {
    return(list(commit = function() invisible(), undo = function() {
      load_outcome("the load had no transaction, and what it wrote stays")
    }))
  }
  if (is_postgres(conn)) return(begin_postgres_load(conn, call))
  sqlite <- inherits(conn, "SQLiteConnection") &&
    !isTRUE(getOption("quarnex.test_generic_transactions"))
  if (!sqlite &&
      is.null(methods::selectMethod("dbBegin", class(conn), optional = TRUE))) {
    abort(paste("the connection's backend has no transactions; give",
                "`transaction = FALSE` to load without one"),
          "quarnex_error_transaction", call)
  }
  # DBI's rule: dbBegin() fails inside an open transaction. SQLite's
  # message says that this is why; elsewhere a failure is taken for it.
  began <- tryCatch({
    DBI::dbBegin(conn)
    TRUE
  }, error = identity)
  ended <- load_outcome(paste(
    "the database ended the transaction that was open before the call,",
    "and undid the work done in it before the call too"), TRUE)

  if (isTRUE(began)) {
    # COMMIT and ROLLBACK, not a savepoint: on SQLite releasing the savepoint
    # that opened a transaction commits it, and when that fails for a lock
    # so does its clean-up, which would leave the connection in the
    # transaction. A ROLLBACK needs no lock.
    return(list(
      commit = function() {
        DBI::dbCommit(conn)
        committed <<- TRUE
      },
      undo = function() {
        if (committed) return(load_outcome(NULL))
        undo_step(conn, if (in_transaction(conn)) DBI::dbRollback(conn),
                  "the load was rolled back", "the load")
      }))
  }

  if (!sqlite) {
    # The caller's transaction is the caller's to end.
    return(list(commit = function() invisible(), undo = function() {
      if (!DBI::dbIsValid(conn)) return(closed_outcome())
      if (!in_transaction(conn)) return(ended)
      load_outcome(paste("what the load wrote is left to the transaction",
                         "that was open before the call, for its rollback"))
    }))
  }
  if (!grepl("within a transaction", conditionMessage(began))) {
    stop(database_error(began, "could not begin the load's transaction",
                        "nothing was written", call))
  }
  # A savepoint nests in the caller's transaction, however it was begun:
  # rolling back to it undoes this load alone, and releasing it commits
  # nothing.
  savepoint <- "quarnex_write_xml_tables"
  DBI::dbBegin(conn, name = savepoint)
  list(
    commit = function() {
      DBI::dbCommit(conn, name = savepoint)
      committed <<- TRUE
    },
    undo = function() {
      if (committed) return(load_outcome(NULL))
      if (!DBI::dbIsValid(conn)) return(closed_outcome())
      if (!in_transaction(conn)) return(ended)
      undone <- undo_step(conn, DBI::dbRollback(conn, name = savepoint),
                          "the load's writes were undone", "the load's writes")
      undone$says <- paste0(undone$says, ", and the transaction that was ",
                            "open before the call is still open")
      undone
    })
}

# A table in a message: its name in the database, and the dump's where that
# differs.
table_named <- function(name, table) {
  if (name == table) return(sprintf("table '%s'", name))
  sprintf("table '%s' (the dump's '%s')", name, table)
}

# A database's error before the load has begun to write.
before_load <- function(expr, doing, call) {
  cause <- NULL
  tryCatch(
    withCallingHandlers(expr, error = function(e) {
      if (is.null(cause)) cause <<- e
    }),
    error = function(e) {
      stop(database_error(cause %||% e, doing, "nothing was written", call))
    })
}

in_transaction <- function(conn) {
  began <- tryCatch({
    DBI::dbBegin(conn)
    TRUE
  }, error = function(e) FALSE)
  if (began) DBI::dbRollback(conn)
  !began
}

# Runs the rollback `expr`, and says what it did; one that fails must not
# hide the error that called for it. `transacting` tells whether the
# connection is left in a transaction.
undo_step <- function(conn, expr, done, what, transacting = in_transaction) {
  if (!DBI::dbIsValid(conn)) return(closed_outcome())
  tryCatch({
    expr
    load_outcome(done)
  }, error = function(e) {
    open <- tryCatch(transacting(conn), error = function(e) NA)
    load_outcome(sprintf(
      "%s could not be rolled back (%s), and the connection is %s", what,
      condition_text(e),
      if (is.na(open)) "in a state that cannot be told" else if (open) {
        "still in a transaction"
      } else {
        "in no transaction"
      }), trouble = TRUE)
  })
}

load_outcome <- function(says, trouble = FALSE) {
  list(says = says, trouble = trouble)
}

closed_outcome <- function() {
  load_outcome("the connection was closed, and its transaction with it",
               trouble = TRUE)
}

warn_rollback <- function(says, call) {
  warning(structure(
    class = c("quarnex_warning_rollback", "quarnex_warning", "warning",
              "condition"),
    list(message = paste("after the error,", says), call = call)))
}

# The database's error, classed as the package's and keeping the backend's
# classes after those, with the backend's condition as `parent`.
database_error <- function(cause, doing, says, call) {
  structure(
    class = unique(c("quarnex_error_database", "quarnex_error",
                     setdiff(class(cause), c("error", "condition")), "error",
                     "condition")),
    list(message = sprintf("%s: %s; %s", doing, condition_text(cause), says),
         call = call, parent = cause))
}

condition_text <- function(e) {
  sub("[.[:space:]]+$", "", conditionMessage(e))
}

# The text a database keeps for a column it has no type for. A complex
# number's text reads back to the same number: where 15 digits do not, 17
# do.
as_text <- function(x) {
  if (is.factor(x)) return(as.character(x))
  text <- as.character(x)
  redo <- which(is.finite(x))
  redo <- redo[as.complex(text[redo]) != x[redo]]
  text[redo] <- sprintf("%.17g%+.17gi", Re(x[redo]), Im(x[redo]))
  text
}

check_connection <- function(conn, call) {
  # A DBIConnection's class comes from DBI, so DBI is loaded if it is one.
  if (!inherits(conn, "DBIConnection")) {
    abort("`conn` must be a DBI connection, as DBI::dbConnect() gives",
          "quarnex_error_argument", call)
  }
  if (!DBI::dbIsValid(conn)) {
    abort("`conn` is not a valid connection: it has been closed",
          "quarnex_error_argument", call)
  }
}
