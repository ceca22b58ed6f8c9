# write_xml_tables() with `connect`: the files spread over the workers of
# the current future plan, each loaded in a transaction of its own. The
# tables and their types are settled for the whole set first, from a
# listing of each file made on the workers and combined by the engine as
# one pass over the files in their order would have made it; the lead
# creates the tables, committed, before any worker writes, so that workers
# never race on CREATE TABLE.

write_by_workers <- function(file, connect, prefix, table_names, overwrite,
                             append, chunk_rows, entry, window_bytes, threads,
                             tables, missing, types, setting, id, attributes,
                             col_select, na, na_text, type_errors,
                             name_repair, skip_loaded, call) {
  for (package in "future") {
    if (!requireNamespace(package, quietly = TRUE)) {
      abort(sprintf(paste("a load with `connect` spreads the files over the",
                          "workers of a future plan, and needs the package",
                          "%s: install.packages(\"%s\")"), package, package),
            "quarnex_error_package", call)
    }
  }
  if (skip_loaded && is.null(id)) {
    abort(paste("`skip_loaded` finds the files loaded already by the `id`",
                "column, and needs `id`"), "quarnex_error_argument", call)
  }
  if (skip_loaded && overwrite) {
    abort(paste("`skip_loaded` keeps what is loaded, and `overwrite` would",
                "drop it: give one of them"), "quarnex_error_argument", call)
  }
  check_files(file, call)
  if (anyDuplicated(file)) {
    abort(sprintf("`file` names '%s' more than once",
                  file[anyDuplicated(file)]), "quarnex_error_argument", call)
  }
  conn <- connect_lead(connect, call)
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  rules <- name_rules(conn)

  outcome <- data.frame(file = file, ok = NA, skipped = FALSE, rows = 0,
                        error = NA_character_, stringsAsFactors = FALSE)
  engine <- engine_setting(setting)
  choices <- list(n_max = NULL, col_select = col_select_option(col_select))

  # In shares, as the loads go: a future for every file would cost more
  # than the listing of a small one.
  shares <- spread_shares(lapply(file, function(path) list(file = path)),
                          file)
  listed <- spread(shares, "list_share", list(entry = entry, window_bytes = window_bytes, threads = threads,
          engine = engine, attributes = attributes, choices = choices,
          col_select = col_select))
  listed <- unlist(lapply(seq_along(shares), function(i) {
    if (!inherits(listed[[i]], "error")) return(listed[[i]])
    lapply(shares[[i]], function(one) {
      list(file = one$file, error = paste(
        "the listing was cut short:", condition_text(listed[[i]])))
    })
  }), recursive = FALSE)
  listed <- listed[match(file, vapply(listed, `[[`, "", "file"))]
  failed <- vapply(listed, function(x) !is.null(x$error), NA)
  outcome$ok[failed] <- FALSE
  outcome$error[failed] <- vapply(listed[failed], function(x) x$error, "")
  good <- which(!failed)
  listed_good <- good
  if (!length(good)) {
    return(report_outcome(outcome, NULL, call))
  }

  dump <- combined_plan(listed[good], col_select)
  # Told once for the whole set, as one process would; the reads of each
  # file keep it to themselves.
  warn_unknown_types(known_setting(setting, col_select, FALSE),
                     stats::setNames(lapply(dump$listing$columns, empty_frame),
                                     dump$listing$table),
                     dump$listing$table, call)
  settled <- table_plan(dump, tables, id, name_repair, prefix, table_names,
                        rules, call)
  dump <- settled$dump
  plan <- settled$plan
  written <- !is.na(plan$db_table)
  found <- existing_tables(conn, plan, overwrite, append || skip_loaded,
                           rules, call)

  if (skip_loaded && any(found & written)) {
    have <- loaded_files(conn, plan$db_table[found & written], id, call)
    done <- good[file[good] %in% have]
    outcome$ok[done] <- TRUE
    outcome$skipped[done] <- TRUE
    good <- setdiff(good, done)
  }

  if (length(good)) {
    shapes <- table_shapes(file, good, match(good, listed_good), dump, plan, chunk_rows, entry,
                           window_bytes, threads, tables, missing, types, id,
                           name_repair, attributes, col_select, na, na_text,
                           type_errors, call)
    create_tables(conn, plan, shapes, found, overwrite, call)
    per_file <- lapply(seq_along(file), function(k) {
      if (!k %in% good) return(NULL)
      one <- dump
      one$seeds <- dump$seeds[match(k, listed_good)]
      one$states <- dump$states[match(k, listed_good)]
      list(file = file[k], k = k, dump = one)
    })[good]
    shares <- spread_shares(per_file, file)
    settings <- list(connect = connect, plan = plan, chunk_rows = chunk_rows,
                     entry = entry, window_bytes = window_bytes,
                     threads = threads, tables = tables, missing = missing,
                     types = types, id = id, name_repair = name_repair,
                     attributes = attributes, col_select = col_select,
                     na = na, na_text = na_text, type_errors = type_errors)
    loaded <- spread(shares, "load_share", settings)
    lost <- which(vapply(loaded, inherits, NA, "error"))
    for (one in unlist(loaded[setdiff(seq_along(loaded), lost)],
                       recursive = FALSE)) {
      outcome$ok[one$k] <- is.null(one$error)
      outcome$rows[one$k] <- one$rows
      if (!is.null(one$error)) outcome$error[one$k] <- one$error
    }
    if (length(lost)) {
      # A worker that died takes its share's report with it: what landed is
      # found in the database, by the id column where there is one.
      have <- if (!is.null(id) && any(written)) {
        loaded_files(conn, plan$db_table[written], id, call)
      }
      for (i in lost) {
        for (one in shares[[i]]) {
          landed <- one$file %in% have
          outcome$ok[one$k] <- landed
          outcome$rows[one$k] <- NA
          if (!landed) {
            outcome$error[one$k] <- paste(
              "the worker loading it was lost, and it did not land:",
              condition_text(loaded[[i]]))
          }
        }
      }
    }
  }
  report_outcome(outcome, plan, call)
}

connect_lead <- function(connect, call) {
  conn <- tryCatch(connect(), error = function(e) {
    stop(database_error(e, "`connect()` could not open a connection",
                        "nothing was written", call))
  })
  if (!inherits(conn, "DBIConnection") || !DBI::dbIsValid(conn)) {
    abort(paste("`connect()` must return a valid DBI connection, as",
                "DBI::dbConnect() gives"), "quarnex_error_argument", call)
  }
  conn
}

# `fun(item, settings)`, `fun` named from this package, for each item on
# the workers of the current future plan, each item its own future, so that
# workers take the next one as they finish; gives the results in the order
# of `items`, and for an item whose future failed (its worker died) the
# error. Each future is waited for alone: one worker lost must neither end
# the call while others still write nor take their reports with it, as a
# future_lapply() over all would.
spread <- function(items, fun, settings) {
  # The function goes by its name: given as a closure of the package, the
  # future names the package for the worker, which costs a round trip
  # before each future (about 0.1 s, more than a small file's load). Found
  # in the namespace, the package is loaded on the worker as before, and a
  # worker without it fails its share with R's own message.
  stopifnot(is.character(fun), length(fun) == 1L)
  # A worker that died is found when a future is given to it, too.
  futures <- lapply(items, function(item) {
    tryCatch(future::future(getNamespace("quarnex")[[fun]](item, settings),
                            seed = NULL,
                            globals = list(fun = fun, item = item,
                                           settings = settings)),
             error = identity)
  })
  lapply(futures, function(f) {
    if (inherits(f, "error")) return(f)
    tryCatch(future::value(f), error = identity)
  })
}

list_share <- function(share, settings) {
  lapply(share, function(one) list_file(one$file, settings))
}

# The listing of each file, with its seed and the kinds its guessed columns
# were settled from; an error is kept as its message, naming the file.
list_file <- function(path, settings) {
  tryCatch({
    plan <- dump_plan(path, settings$entry, settings$window_bytes,
                      settings$threads, FALSE, settings$engine, NULL,
                      settings$attributes, settings$choices,
                      settings$col_select)
    list(file = path, seed = plan$seeds[[1]], state = plan$states[[1]],
         error = NULL)
  }, error = function(e) list(file = path, error = file_error(e, path)))
}

file_error <- function(e, path) {
  text <- condition_text(e)
  if (!grepl(path, text, fixed = TRUE)) text <- paste0(path, ": ", text)
  text
}

# The first pass of the files listed apart, as dump_plan() makes it of
# them together.
combined_plan <- function(listed, col_select) {
  both <- .Call(quarnex_combine_seeds, lapply(listed, `[[`, "seed"))
  listing <- data.frame(table = both$tables, stringsAsFactors = FALSE)
  listing$rows <- as.integer(Reduce(`+`, both$rows))
  listing$columns <- both$listed
  for (i in seq_len(nrow(listing))) {
    order <- selected_order(listing$columns[[i]], col_select,
                            listing$table[i])
    if (!is.null(order)) listing$columns[[i]] <- listing$columns[[i]][order]
  }
  seed <- both[c("tables", "columns", "rows", "settled")]
  seeds <- lapply(both$rows, function(rows) {
    seed$rows <- rows
    seed
  })
  list(listing = listing, seeds = seeds,
       states = lapply(listed, `[[`, "state"))
}

# The files whose rows are in the tables, by their `id` column.
loaded_files <- function(conn, tables, id, call) {
  unique(unlist(lapply(tables, function(name) {
    before_load(DBI::dbGetQuery(conn, paste(
      "SELECT DISTINCT", DBI::dbQuoteIdentifier(conn, id), "FROM",
      DBI::dbQuoteIdentifier(conn, name)))[[1]],
      sprintf("could not find the files loaded into table '%s'", name), call)
  }), use.names = FALSE))
}

# A table in the database needs its columns' types before any row is
# written: the first chunk of each table, read from a file that has rows of
# it, gives them, as a load by one process would take them. A file that
# cannot be read gives way to the next that has the table.
table_shapes <- function(file, good, at, dump, plan, chunk_rows, entry,
                         window_bytes, threads, tables, missing, types, id,
                         name_repair, attributes, col_select, na, na_text,
                         type_errors, call) {
  written <- !is.na(plan$db_table)
  shapes <- vector("list", nrow(plan))
  index <- match(plan$table, dump$tables)
  rows <- do.call(cbind, lapply(dump$seeds[at], function(s) {
    s$rows[match(plan$table, s$tables)]
  }))
  rows[is.na(rows)] <- 0L
  for (f in seq_along(good)) {
    needed <- written & vapply(shapes, is.null, NA) & rows[, f] > 0
    if (!any(needed)) next
    one <- dump
    one$seeds <- dump$seeds[at[f]]
    one$states <- dump$states[at[f]]
    wanted <- sum(needed)
    tryCatch(without_unknown_types(read_chunked(
      file[good[f]], function(table, chunk, pos) {
        i <- match(table, plan$table)
        if (is.na(i) || !needed[i]) return(TRUE)
        shapes[[i]] <<- stored_chunk(chunk[0, , drop = FALSE], plan, i)
        needed[i] <<- FALSE
        wanted <<- wanted - 1L
        wanted > 0L
      }, chunk_rows = min(chunk_rows, 1000), entry = entry,
      chunk_size = window_bytes, threads = threads, progress = FALSE,
      tables = tables, missing = missing, types = types, call = call,
      plan = one, id = id, name_repair = name_repair, attributes = attributes,
      col_select = col_select, na = na, na_text = na_text,
      type_errors = type_errors)), error = function(e) NULL)
    if (!any(written & vapply(shapes, is.null, NA))) break
  }
  shapes
}

# A chunk as the database takes it: factors and complex numbers as text,
# the columns under their names in the database.
stored_chunk <- function(chunk, plan, i) {
  kept_as_text <- vapply(chunk, function(column) {
    is.factor(column) || is.complex(column)
  }, TRUE)
  if (any(kept_as_text)) {
    chunk[kept_as_text] <- lapply(chunk[kept_as_text], as_text)
  }
  names(chunk) <- plan$db_columns[[i]]
  chunk
}

# The tables made, or dropped and made again with `overwrite`, in one
# transaction of the lead's, committed before any worker writes.
create_tables <- function(conn, plan, shapes, found, overwrite, call) {
  make <- !is.na(plan$db_table) & (!found | overwrite) &
    !vapply(shapes, is.null, NA)
  if (!any(make)) return(invisible())
  load <- begin_load(conn, TRUE, call)
  done <- FALSE
  on.exit(if (!done) suspendInterrupts(tryCatch(load$undo(),
                                                error = function(e) NULL)))
  for (i in which(make)) {
    name <- plan$db_table[i]
    before_load({
      if (found[i]) DBI::dbRemoveTable(conn, name)
      DBI::dbCreateTable(conn, name, shapes[[i]])
    }, paste("could not create", table_named(name, plan$table[i])), call)
  }
  before_load(load$commit(), "could not commit the tables' creation", call)
  done <- TRUE
  invisible()
}

# The files in shares for the workers: a few per worker, so that one that
# finishes early takes another, the largest first.
spread_shares <- function(per_file, file) {
  workers <- max(1L, as.integer(future::nbrOfWorkers()))
  size <- file.size(vapply(per_file, `[[`, "", "file"))
  size[is.na(size)] <- 0
  order <- order(-size)
  n <- min(length(per_file), workers * 4L)
  lapply(split(per_file[order], rep_len(seq_len(n), length(order))),
         unname)
}

# A worker's share: one connection, and each file loaded in a transaction
# of its own, so that a file that fails leaves nothing and the next goes on.
load_share <- function(share, settings) {
  conn <- settings$connect()
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  plan <- settings$plan
  found <- !is.na(plan$db_table)
  lapply(share, function(one) {
    tryCatch({
      loaded <- without_unknown_types(load_dump(
        one$file, conn, one$dump, plan, found = found, made = rep(TRUE,
        nrow(plan)), overwrite = FALSE, transaction = TRUE,
        chunk_rows = settings$chunk_rows, entry = settings$entry,
        window_bytes = settings$window_bytes, threads = settings$threads,
        progress = FALSE, tables = settings$tables,
        missing = settings$missing, types = settings$types, id = settings$id,
        name_repair = settings$name_repair, attributes = settings$attributes,
        n_max = Inf, col_select = settings$col_select, na = settings$na,
        na_text = settings$na_text, type_errors = settings$type_errors,
        call = NULL))
      warn_unread(loaded$unread, NULL)
      list(k = one$k, rows = loaded$rows, error = NULL)
    }, error = function(e) {
      list(k = one$k, rows = 0, error = file_error(e, one$file))
    })
  })
}

report_outcome <- function(outcome, plan, call) {
  bad <- which(!outcome$ok)
  if (length(bad)) {
    warning(structure(
      class = c("quarnex_warning_failed_files", "quarnex_warning", "warning",
                "condition"),
      list(message = sprintf(
        "%d of %d files did not load, and left nothing: %s",
        length(bad), nrow(outcome), paste(
          sprintf("%s (%s)", outcome$file[bad], outcome$error[bad]),
          collapse = "; ")), call = call)))
  }
  attr(outcome, "mapping") <- if (!is.null(plan)) mapping_frame(plan)
  invisible(outcome)
}

without_unknown_types <- function(code) {
  withCallingHandlers(code, quarnex_warning_type = function(w) {
    if (startsWith(conditionMessage(w), "`types` names what")) {
      invokeRestart("muffleWarning")
    }
  })
}
