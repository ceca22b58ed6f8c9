# Column names repaired by vctrs' rules, and tibbles under an option: every
# reader gives what vctrs and tibble make of its plain result.

# Names a data frame keeps and dplyr refuses: "index" read as "index2"
# beside a real "index2", a field repeated in a record, the column without a
# name that text beside the fields makes, and names that are not syntactic.
# Table "u" has names that need no repair. The repeated field is reported,
# which these tests quiet.
odd_dump <- dump(
  "<t><index>1</index><index2>2</index2>note<a-b>x</a-b><_u>y</_u>",
  "<k_id>3</k_id><k_id>4</k_id></t>",
  "<t><k_id>5</k_id></t>",
  "<u><ok>1</ok></u>", "<u><ok>2</ok></u>"
)

# Every reader, as a function of the path and the reader's other
# arguments; the chunked reader's chunks (tiny parts, a row each) bound per
# table, and each chunk kept too.
name_readers <- function(path) {
  chunked <- function(files, ...) {
    got <- list()
    withr_options(list(quarnex.test_part_bytes = 1), {
      read_xml_tables_chunked(files, function(table, chunk, pos) {
        got[[length(got) + 1L]] <<- list(table = table, chunk = chunk)
      }, chunk_rows = 1L, ...)
    })
    tables <- unique(vapply(got, `[[`, "", "table"))
    out <- lapply(tables, function(table) {
      chunks <- lapply(Filter(function(g) g$table == table, got), `[[`,
                       "chunk")
      bound <- do.call(rbind, unname(lapply(chunks, as.data.frame,
                                            optional = TRUE)))
      attributes(bound) <- attributes(chunks[[1]])
      attr(bound, "row.names") <- c(NA_integer_, -length(bound[[1]]))
      bound
    })
    structure(out, names = tables, chunks = got)
  }
  list(
    process_xml = function(...) unread_quiet(process_xml(read_text(path), ...)),
    read_xml_tables = function(...) unread_quiet(read_xml_tables(path, ...)),
    "several files, id" = function(...) {
      unread_quiet(read_xml_tables(c(path, path), id = "from-file", ...))
    },
    read_xml_tables_chunked = function(...) unread_quiet(chunked(path, ...)),
    "chunked several files, id" = function(...) {
      unread_quiet(chunked(c(path, path), id = "from-file", ...))
    }
  )
}

unread_quiet <- function(code) with_unread(code)$value

read_text <- function(path) readChar(path, file.size(path), useBytes = TRUE)

test_that("name_repair gives each table's columns the names vctrs gives, in every reader", {
  path <- dump_file(odd_dump)
  repairs <- list("minimal", "unique", "universal", "unique_quiet",
                  function(x) toupper(x), ~ paste0(.x, "_"))
  for (reader in names(name_readers(path))) {
    read <- name_readers(path)[[reader]]
    plain <- read()
    expect_identical(names(plain), c("t", "u"))
    for (repair in repairs) {
      label <- sprintf("%s, %s", reader, paste(deparse(repair), collapse = ""))
      got <- suppressMessages(read(name_repair = repair))
      expected <- plain
      for (i in seq_along(expected)) {
        names(expected[[i]]) <- vctrs::vec_as_names(
          names(plain[[i]]), repair = repair, quiet = TRUE)
      }
      # Every chunk of a table has the names of the table.
      for (g in attr(got, "chunks")) {
        expect_identical(names(g$chunk),
                         names(expected[[match(g$table, names(expected))]]),
                         label = label)
      }
      # The tables keep their names; the id column is repaired as any.
      attr(got, "chunks") <- attr(expected, "chunks") <- NULL
      expect_same(got, expected, label)
    }
  }
})

test_that("a repair is told once per table that changes, naming it, and check_unique fails before anything is read", {
  path <- dump_file(odd_dump)
  for (reader in names(name_readers(path))) {
    read <- name_readers(path)[[reader]]
    told <- list()
    withCallingHandlers(read(name_repair = "universal"),
                        rlib_message_name_repair = function(m) {
                          told[[length(told) + 1L]] <<- conditionMessage(m)
                          invokeRestart("muffleMessage")
                        })
    # Table u's names need no repair, except for the id column's "-".
    changed <- if (grepl("id", reader)) c("t", "u") else "t"
    expect_length(told, length(changed))
    for (k in seq_along(changed)) {
      expect_match(told[[k]], sprintf("^New names in table '%s':",
                                      changed[k]), label = reader)
    }
    expect_match(told[[1]], "`index2` -> `index2...", fixed = TRUE)

    err <- error_of(read(name_repair = "check_unique"))
    expect_s3_class(err, "quarnex_error_names")
    expect_s3_class(err, "vctrs_error_names")
    expect_match(conditionMessage(err), sprintf(
      "^table 't': Names can't be empty.\n.*location %d",
      if (grepl("id", reader)) 4 else 3))
    err <- error_of(read(name_repair = function(x) x[-1]))
    expect_s3_class(err, "quarnex_error_names")
  }
  err <- error_of(process_xml(dump("<t><a>1</a><a>2</a></t>"),
                              name_repair = "check_unique"))
  expect_match(conditionMessage(err), "^table 't': Names must be unique")
  expect_match(conditionMessage(err), "`name_repair`", fixed = TRUE)
  # Names that are unique already pass the check.
  expect_identical(read_xml_tables(path, tables = "u",
                                   name_repair = "check_unique"),
                   read_xml_tables(path, tables = "u"))
  called <- FALSE
  expect_error(read_xml_tables_chunked(path, function(...) called <<- TRUE,
                                       name_repair = "check_unique"),
               class = "quarnex_error_names")
  expect_false(called)
})

test_that("name_repair is checked in every reader, the loader too", {
  path <- dump_file(odd_dump)
  readers <- name_readers(path)
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    db <- sqlite_file()
    readers$write_xml_tables <- function(...) write_xml_tables(path, db$conn,
                                                               ...)
  }
  for (reader in names(readers)) {
    for (bad in list("Unique", NA_character_, c("unique", "minimal"), 1,
                     NULL, TRUE)) {
      expect_error(readers[[reader]](name_repair = bad),
                   "`name_repair` must be", class = "quarnex_error_argument",
                   label = reader)
    }
  }
  if (!is.null(readers$write_xml_tables)) {
    expect_identical(DBI::dbListTables(db$conn), character())
  }
})

test_that("a load takes the repaired names, then the database's rules", {
  db <- sqlite_file()
  path <- dump_file(odd_dump)
  read <- suppressMessages(unread_quiet(read_xml_tables(
    path, name_repair = "universal", id = "the file")))
  mapping <- suppressMessages(unread_quiet(write_xml_tables(
    path, db$conn, name_repair = "universal", id = "the file")))
  expect_identical(mapping$column, unlist(lapply(read, names),
                                          use.names = FALSE))
  # Universal names are unique in any case but case: the database keeps them.
  expect_identical(mapping$db_column, mapping$column)
  expect_loaded(db$conn, mapping, read)
  # The database's own rules still apply after a repair that allows repeats.
  mapping <- unread_quiet(write_xml_tables(path, db$conn, prefix = "up_",
                                           name_repair = toupper))
  expect_identical(mapping$db_column[mapping$table == "t"],
                   c("INDEX2", "INDEX2_1", "unnamed", "A-B", "_U", "K_ID",
                     "K_ID_1"))
})

test_that("under the option, every reader gives tibbles as tibble makes them", {
  skip_if_not_installed("tibble")
  path <- dump_file(odd_dump)
  for (reader in names(name_readers(path))) {
    read <- name_readers(path)[[reader]]
    for (repair in c("minimal", "unique")) {
      plain <- suppressMessages(read(name_repair = repair))
      got <- withr_options(list(quarnex.tibble = TRUE),
                           suppressMessages(read(name_repair = repair)))
      expected <- lapply(plain, tibble::as_tibble, .name_repair = "minimal")
      for (g in attr(got, "chunks")) {
        expect_s3_class(g$chunk, "tbl_df")
      }
      attr(got, "chunks") <- attr(expected, "chunks") <- NULL
      expect_same(got, expected, sprintf("%s, %s", reader, repair))
    }
    # FALSE is the default, plain data frames.
    expect_same(withr_options(list(quarnex.tibble = FALSE), read()), read(),
                reader)
    # A value that is neither fails before the read.
    expect_error(withr_options(list(quarnex.tibble = "yes"), read()),
                 "`quarnex.tibble` must be TRUE or FALSE",
                 class = "quarnex_error_argument")
  }
  expect_error(withr_options(list(quarnex.tibble = NA),
                             read_xml_tables(tempfile())),
               class = "quarnex_error_argument")
  # The option is checked before the text is looked at, even a text given
  # alone, which cannot be read or is no text at all.
  for (x in list("<d><t>", list(1), NULL)) {
    expect_error(withr_options(list(quarnex.tibble = "yes"), process_xml(x)),
                 "`quarnex.tibble` must be TRUE or FALSE",
                 class = "quarnex_error_argument")
  }
})

test_that("tibbles asked for without the tibble package fail before the read, saying what to do", {
  skip_on_cran()
  skip_on_os("windows")
  # Child processes cannot load a build made for a memory checker.
  skip_if_light()
  # A library of every package but tibble, and no other.
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  for (dir in .libPaths()) {
    for (package in setdiff(list.files(dir), c("tibble", list.files(lib)))) {
      file.symlink(file.path(dir, package), file.path(lib, package))
    }
  }
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "options(quarnex.tibble = TRUE)",
    "e <- tryCatch(quarnex::read_xml_tables(tempfile()), error = identity)",
    "cat(class(e)[1], conditionMessage(e), sep = '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(script)),
                 env = c(paste0("R_LIBS=", lib), "R_LIBS_SITE=/nonexistent",
                         "R_LIBS_USER=/nonexistent"),
                 stdout = TRUE, stderr = FALSE)
  expect_identical(out[1], "quarnex_error_package")
  expect_match(out[2], "install.packages(\"tibble\")", fixed = TRUE)
})
