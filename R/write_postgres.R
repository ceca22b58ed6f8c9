# What write_xml_tables() does differently on PostgreSQL through RPostgres:
# its names, and its transactions. Its writes need nothing of their own:
# RPostgres's dbAppendTable() sends the rows with COPY.

# Redshift speaks PostgreSQL's protocol but has no savepoints, and RPostgres
# writes to it with INSERT: it keeps the generic path.
is_postgres <- function(conn) {
  inherits(conn, "PqConnection") && !inherits(conn, "RedshiftConnection")
}

# How a backend tells names apart: `limit`, the bytes of a name that it
# keeps (NULL for no limit), and `fold`, which makes two names that it takes
# for the same name equal. PostgreSQL cuts a longer name to 63 bytes without
# an error, and keeps the case of a quoted name, as DBI quotes every name.
name_rules <- function(conn) {
  if (is_postgres(conn)) return(list(limit = 63L, fold = identity))
  list(limit = NULL, fold = fold_case)
}

# The first `n` bytes of each name, cut where a character begins, as
# PostgreSQL cuts them.
cut_bytes <- function(x, n) {
  for (i in which(nchar(x, "bytes") > n)) {
    chars <- strsplit(x[i], "", fixed = TRUE)[[1]]
    x[i] <- paste(chars[cumsum(nchar(chars, "bytes")) <= n], collapse = "")
  }
  x
}

# unique_names() for names that must fit in `limit` bytes: each is cut to
# the limit first, and a suffix that makes a repeat unique takes the place
# of its last characters, so that the name the database keeps is the one
# the mapping gives. As in unique_names(), the suffix passes over every name
# already there and every suffix given before.
unique_names_within <- function(x, limit) {
  x <- cut_bytes(enc2utf8(x), limit)
  key <- fold_case(x)
  given <- new.env(hash = TRUE, parent = emptyenv(), size = length(x))
  for (k in key) given[[k]] <- TRUE
  used <- new.env(hash = TRUE, parent = emptyenv(), size = length(x))
  tried <- new.env(hash = TRUE, parent = emptyenv())
  for (i in seq_along(x)) {
    if (is.null(used[[key[i]]])) {
      used[[key[i]]] <- TRUE
      next
    }
    k <- if (is.null(tried[[key[i]]])) 0L else tried[[key[i]]]
    repeat {
      k <- k + 1L
      suffix <- paste0("_", k)
      name <- paste0(cut_bytes(x[i], limit - nchar(suffix, "bytes")), suffix)
      name_key <- fold_case(name)
      if (is.null(used[[name_key]]) && is.null(given[[name_key]])) break
    }
    tried[[key[i]]] <- k
    used[[name_key]] <- TRUE
    x[i] <- name
  }
  x
}

# begin_load() for PostgreSQL. The server, not the driver, says whether a
# transaction is open: RPostgres knows only of those that its dbBegin()
# began, and one begun with `dbExecute(conn, "BEGIN")` would otherwise be
# committed by the load. Inside the caller's transaction, however begun, the
# load marks a savepoint: an error aborts the whole of a PostgreSQL
# transaction, and rolling back to the savepoint is what lets the caller's
# work in it go on. The load's own transaction is begun and ended in SQL, so
# that RPostgres's record of the caller's transactions is left as it was.
begin_postgres_load <- function(conn, call) {
  savepoint <- "quarnex_write_xml_tables"
  run <- function(...) DBI::dbExecute(conn, paste0(...))
  committed <- FALSE

  if (postgres_transacting(conn)) {
    tryCatch(run("SAVEPOINT ", savepoint), error = function(e) {
      stop(database_error(e, paste(
        "could not mark a savepoint in the transaction that was open before",
        "the call"), "nothing was written", call))
    })
    return(list(
      commit = function() {
        run("RELEASE SAVEPOINT ", savepoint)
        committed <<- TRUE
      },
      undo = function() {
        if (committed) return(load_outcome(NULL))
        undone <- undo_step(conn, {
          run("ROLLBACK TO SAVEPOINT ", savepoint)
          run("RELEASE SAVEPOINT ", savepoint)
        }, "the load's writes were undone", "the load's writes",
        postgres_transacting)
        if (!undone$trouble) {
          undone$says <- paste0(undone$says, ", and the transaction that was ",
                                "open before the call is still open")
        }
        undone
      }))
  }

  tryCatch(run("BEGIN"), error = function(e) {
    stop(database_error(e, "could not begin the load's transaction",
                        "nothing was written", call))
  })
  list(
    commit = function() {
      run("COMMIT")
      committed <<- TRUE
    },
    # A COMMIT that fails has rolled the transaction back already.
    undo = function() {
      if (committed) return(load_outcome(NULL))
      undo_step(conn, if (postgres_transacting(conn)) run("ROLLBACK"),
                "the load was rolled back", "the load", postgres_transacting)
    })
}

# Whether the server holds the connection in a transaction, a failed one
# included, asked without an error in the server's log: a statement sent
# alone (`immediate`, PostgreSQL's simple protocol) outside a transaction
# block is the first of a transaction of its own, and PostgreSQL gives it a
# statement_timestamp() equal to transaction_timestamp(); inside a block
# begun before, the transaction began earlier. A failed transaction refuses
# the query.
postgres_transacting <- function(conn) {
  tryCatch(!isTRUE(DBI::dbGetQuery(
    conn, "SELECT statement_timestamp() = transaction_timestamp() AS first",
    immediate = TRUE)$first), error = function(e) TRUE)
}
