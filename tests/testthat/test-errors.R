# Every error of an exported function is a "quarnex_error" of a kind, so that
# tryCatch(quarnex_error = ...) takes them all, and keeps after those the
# classes it had before, so that handlers written for them still work.

test_that("each kind of failure has its class, and keeps the classes it had", {
  dir <- tempfile("errors")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bad <- file.path(dir, "bad.xml")
  writeLines(c("<dump>", "<t><a>1</a></t>", "<t><a>2</a", "</dump>"), bad)
  good <- file.path(dir, "good.xml")
  writeLines("<dump><t><a>x</a></t></dump>", good)
  keys <- data.frame(key_id = 1L, phase_id = 1L, period_offset = 0L,
                     length = 1L)
  unopened <- file(file.path(dir, "none.xml"))
  on.exit(close(unopened), add = TRUE, after = FALSE)
  cases <- list(
    list(quote(process_xml("<r><t>")), "parse", "rapidxml::parse_error",
         "^unexpected end of data at line 1, column 7 \\(byte offset 6\\)$"),
    list(quote(process_xml(NULL)), "argument", "Rcpp::not_compatible",
         "^Not compatible with STRSXP"),
    list(quote(process_xml(good)), "argument", NULL, "use read_xml_tables"),
    list(quote(process_xml("<r><t><a>x</a></t></r>",
                           types = list(t = c(a = "integer")))),
         "type", NULL, "row 1"),
    list(quote(read_xml_tables(bad)), "parse", "rapidxml::parse_error",
         "^file '.*bad.xml': expected > at line 4, column 1 \\(byte offset 34\\)$"),
    list(quote(list_xml_tables(bad)), "parse", "rapidxml::parse_error",
         "^file '.*bad.xml': expected >"),
    list(quote(read_xml_tables(c(good, bad))), "parse",
         "rapidxml::parse_error", "^file '.*bad.xml': expected >"),
    list(quote(read_xml_tables_chunked(bad, function(...) TRUE)), "parse",
         "rapidxml::parse_error", "^file '.*bad.xml': expected >"),
    list(quote(read_xml_tables(file.path(dir, "none.xml"))), "file", NULL,
         "^file '.*none.xml' does not exist$"),
    list(quote(read_xml_tables(dir)), "file", NULL, "is a directory"),
    list(quote(read_xml_tables("https://example.org/dump.xml")), "file", NULL,
         "^'https://example.org/dump.xml' is a URL.*url\\(\"https://example.org/dump.xml\"\\)"),
    list(quote(list_xml_tables("ftp://example.org/dump.xml")), "file", NULL,
         "is a URL"),
    list(quote(read_xml_tables(unopened)), "file",
         NULL, "^connection '.*none.xml' cannot be opened: cannot open file"),
    list(quote(read_xml_tables(character(0))), "argument", NULL,
         "^`file` is character\\(0\\)"),
    list(quote(list_xml_tables(character(0))), "argument", NULL,
         "^`file` is character\\(0\\)"),
    list(quote(read_xml_tables(good, threads = 0)), "argument", NULL,
         "`threads`"),
    list(quote(read_xml_tables(good, missing = "zero")), "argument", NULL,
         "`missing`"),
    list(quote(read_xml_tables(good, tables = "u")), "table", NULL,
         "table 'u' is not in file"),
    list(quote(read_xml_tables(good, types = list(t = c(a = "integer")))),
         "type", NULL, "row 1"),
    list(quote(read_xml_tables(good, types = "day")), "argument", NULL,
         "unknown type"),
    list(quote(xml_types(t = 1)), "argument", NULL, "table 't'"),
    list(quote(expand_tkey(data.frame(key = 1L))), "argument",
         "Rcpp::index_out_of_bounds", "key_id"),
    list(quote(expand_tkey(sum)), "argument", "Rcpp::not_compatible",
         "as.data.frame"),
    list(quote(expand_tkey(transform(keys, key_id = "1"))), "argument",
         "Rcpp::not_compatible", "STRSXP|INTSXP|compatible"),
    list(quote(expand_tkey(transform(keys, length = -1L))), "argument",
         "std::invalid_argument", "row 1: length is negative"),
    list(quote(withr_options(list(quarnex.threads = 0), quarnex_threads())),
         "argument", "std::invalid_argument", "option quarnex.threads"),
    list(quote(withr_options(list(quarnex.threads = "a"),
                             process_xml("<r><t/></r>"))),
         "argument", "std::invalid_argument", "option quarnex.threads"),
    list(quote(withr_options(list(quarnex.threads = -1),
                             expand_tkey(keys))),
         "argument", "std::invalid_argument", "option quarnex.threads")
  )
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)[1]
    e <- error_of(eval(case[[1]]))
    expect_s3_class(e, paste0("quarnex_error_", case[[2]]))
    expect_s3_class(e, "quarnex_error")
    if (!is.null(case[[3]])) {
      expect_identical(class(e), cpp_error(case[[2]], case[[3]]), label = label)
    }
    expect_match(conditionMessage(e), case[[4]], label = label)
  }
})

test_that("the published entry points keep Rcpp's four classes", {
  # Code written against .Call("quarnex_process_xml", x) may select on the
  # first class, the exception's type.
  cases <- list(
    list(quote(.Call("quarnex_process_xml", "<r", PACKAGE = "quarnex")),
         "rapidxml::parse_error"),
    list(quote(.Call("quarnex_process_xml", NULL, PACKAGE = "quarnex")),
         "Rcpp::not_compatible"),
    list(quote(.Call("quarnex_expand_tkey", data.frame(a = 1),
                     PACKAGE = "quarnex")), "Rcpp::index_out_of_bounds")
  )
  for (case in cases) {
    e <- error_of(eval(case[[1]]))
    expect_identical(class(e), c(case[[2]], "C++Error", "error", "condition"))
    expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  }
  # The same failures through the R functions: the same message and parts.
  e <- error_of(process_xml("<r"))
  expect_identical(conditionMessage(e),
                   "expected > at line 1, column 3 (byte offset 2)")
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
})

test_that("the engine refuses option keys it does not know", {
  # The R functions send only keys the engine reads; a misspelt one would
  # otherwise be read as absent and the setting silently dropped.
  path <- withr::local_tempfile(fileext = ".xml")
  writeLines("<dump><t><a>1</a></t></dump>", path)
  fields <- quarnex:::dump_fields(path, NULL, 65536L, NULL)$fields
  text <- function(options) {
    .Call(quarnex:::quarnex_read_text, "<d><t><a>1</a></t></d>", options)
  }
  file <- function(options) {
    .Call(quarnex:::quarnex_read_xml, fields$read, fields$on_error,
          c(fields, options))
  }
  types <- quarnex:::typed_options(
    quarnex:::types_setting("integer", enc2utf8, NULL), NULL)
  cases <- list(
    list(text, list(atributes = TRUE), "unknown key 'atributes'"),
    list(text, list(attributes = TRUE, attributes = FALSE),
         "the key 'attributes' twice"),
    list(text, modifyList(types, list(types = c(types$types,
                                                list(nna = "x")))),
         "the types hold an unknown key 'nna'"),
    list(text, list(n_max = list(others = 1, names = character(),
                                 bounds = double(), asked = NULL,
                                 max = 2)),
         "the first rows hold an unknown key 'max'"),
    list(text, list(col_select = list(everywhere = "a", tables = character(),
                                      columns = list(), table = "t")),
         "the columns chosen hold an unknown key 'table'"),
    list(file, list(thread = 2), "unknown key 'thread'"),
    list(file, list(next_file = function() c(fields, list(sise = 1)),
                    file_names = c("a", "b"), total_size = 60),
         "a file's fields hold an unknown key 'sise'")
  )
  for (case in cases) {
    e <- error_of(case[[1]](case[[2]]))
    expect_s3_class(e, "quarnex_error")
    expect_match(conditionMessage(e), paste0("^internal error: .*", case[[3]]),
                 label = case[[3]])
  }
  # The keys the R functions send are all known.
  expect_identical(text(list(attributes = FALSE))$tables$t,
                   data.frame(a = "1"))
  expect_identical(file(types)$tables$t, data.frame(a = 1L))
})

test_that("several files are all checked before the first is read", {
  dir <- tempfile("errors")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bad <- file.path(dir, "bad.xml")
  writeLines("<dump><t>", bad)
  good <- file.path(dir, "good.xml")
  writeLines("<dump><t><a>x</a></t></dump>", good)
  none <- file.path(dir, "none.xml")
  # A parse error in the first file does not hide that the third is
  # missing; nor is the missing one found only once the others are read.
  for (f in list(read_xml_tables, list_xml_tables)) {
    e <- error_of(f(c(bad, good, none)))
    expect_s3_class(e, "quarnex_error_file")
    expect_identical(conditionMessage(e),
                     sprintf("file '%s' does not exist (file 3 of 3)", none))
  }
  e <- error_of(read_xml_tables(c(good, dir)))
  expect_match(conditionMessage(e), "is a directory.*\\(file 2 of 2\\)$")
  e <- error_of(read_xml_tables(c(good, "http://example.org/x.xml")))
  expect_s3_class(e, "quarnex_error_file")
  expect_match(conditionMessage(e), "is a URL")
})

test_that("a truncated compressed file says so and names the file", {
  dir <- tempfile("errors")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  whole <- file.path(dir, "whole.xml.gz")
  con <- gzfile(whole, "wb")
  writeLines(c("<dump>", sprintf("<t><a>%d</a></t>", 1:20000), "</dump>"), con)
  close(con)
  bytes <- readBin(whole, "raw", file.size(whole))
  cut <- function(name, keep) {
    path <- file.path(dir, name)
    writeBin(bytes[seq_len(keep)], path)
    path
  }
  # Without its trailer, R's reader fails; cut in the middle, it gives the
  # text up to the cut, which the trailer's size shows to be short.
  no_trailer <- cut("no-trailer.xml.gz", length(bytes) - 4L)
  halved <- cut("halved.xml.gz", length(bytes) %/% 2L)
  for (path in c(no_trailer, halved)) {
    calls <- list(quote(read_xml_tables(path)), quote(list_xml_tables(path)),
                  quote(read_xml_tables(c(whole, path))),
                  quote(read_xml_tables_chunked(path, function(...) TRUE)))
    for (call in calls) {
      e <- error_of(expect_no_warning(eval(call)))
      expect_s3_class(e, "quarnex_error_file")
      expect_match(conditionMessage(e), paste0(
        "^file '", path, "' (is truncated or damaged|looks truncated)"
      ), label = deparse(call))
    }
  }
  e <- error_of(read_xml_tables(halved))
  expect_identical(class(e)[1:3], c("quarnex_error_file", "quarnex_error_parse",
                                    "quarnex_error"))
  expect_s3_class(e, "rapidxml::parse_error")
  expect_match(conditionMessage(e), "\\(unexpected end of data at line [0-9]+")
  # A whole file of several gzip members is no truncated one, though its
  # trailer records its last member's size only.
  two <- file.path(dir, "two.xml.gz")
  for (part in c("<dump><t><a>1</a></t>", "<t><a>2</a></t></dump>")) {
    con <- gzfile(two, "ab")
    writeLines(part, con)
    close(con)
  }
  expect_identical(read_xml_tables(two)$t$a, c("1", "2"))
})

test_that("a bzip2 file cut inside its first block is no empty dump", {
  dir <- tempfile("errors")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  whole <- file.path(dir, "whole.xml.bz2")
  con <- bzfile(whole, "wb")
  writeLines(c("<dump>", sprintf("<t><a>%d</a></t>", 1:20000), "</dump>"), con)
  close(con)
  cut <- file.path(dir, "cut.xml.bz2")
  writeBin(readBin(whole, "raw", file.size(whole))[1:1000], cut)
  calls <- list(quote(read_xml_tables(cut)), quote(list_xml_tables(cut)),
                quote(read_xml_tables_chunked(cut, function(...) TRUE)))
  for (call in calls) {
    e <- error_of(eval(call))
    expect_s3_class(e, "quarnex_error_file")
    expect_match(conditionMessage(e), paste0("^file '", cut,
                                             "' is truncated or damaged"),
                 label = deparse(call))
  }
  # An empty stream is an empty dump, as an empty file is.
  empty <- file.path(dir, "empty.xml.bz2")
  close(bzfile(empty, "wb"))
  expect_identical(read_xml_tables(empty), process_xml(""))
  expect_identical(nrow(read_xml_tables(whole)$t), 20000L)
})

test_that("errors of a connection name it", {
  con <- rawConnection(charToRaw("<r><t><a>1</a></t><t>"))
  on.exit(close(con))
  e <- error_of(read_xml_tables(con))
  expect_s3_class(e, "quarnex_error_parse")
  expect_match(conditionMessage(e), "^connection '.*': unexpected end of data")
})

test_that("a `file` that is not paths fails alike in the reads and the load", {
  db <- sqlite_file()
  path <- dump_file("<dump><t><a>1</a></t></dump>")
  con <- file(path)
  on.exit(close(con), add = TRUE)
  called <- FALSE
  note <- function(table, chunk, pos) called <<- TRUE
  readers <- list(
    read = function(file) read_xml_tables(file),
    chunked = function(file) read_xml_tables_chunked(file, note),
    write = function(file) write_xml_tables(file, db$conn)
  )
  # The message, and whether read_xml_tables() refuses the value too: it
  # reads one connection, and says so of a value that is no path.
  cases <- list(
    list(character(0),
         "`file` is character(0): give the path of a dump, or several paths",
         TRUE),
    list(c(path, NA), "`file` holds NA (at position 2), which names no file",
         TRUE),
    list(c(NA, path), "`file` holds NA (at position 1), which names no file",
         TRUE),
    list(NA_character_,
         "`file` holds NA (at position 1), which names no file", FALSE),
    list(c(1, 2), "`file` must be paths (a character vector)", TRUE),
    list(list(path), "`file` must be paths (a character vector)", FALSE),
    list(con, "`file` must be a path: a connection cannot be read twice",
         FALSE),
    list(list(con, path),
         "`file` must be a path: a connection cannot be read twice", FALSE)
  )
  for (case in cases) {
    for (reader in names(readers)) {
      if (reader == "read" && !case[[3]]) next
      label <- paste(reader, deparse(case[[1]])[1])
      e <- error_of(readers[[reader]](case[[1]]))
      expect_s3_class(e, "quarnex_error_argument")
      if (reader != "read") expect_s3_class(e, "quarnex_error_file")
      expect_true(startsWith(conditionMessage(e), case[[2]]), label = label)
    }
  }
  expect_false(called)
  expect_identical(DBI::dbListTables(db$conn), character())
})

test_that("a load's parse error names the file, and arguments are checked", {
  db <- sqlite_file()
  bad <- dump_file("<dump><t><a>1</a></t><t><a>2</a</t></dump>")
  e <- error_of(write_xml_tables(bad, db$conn))
  expect_identical(class(e), cpp_error("parse", "rapidxml::parse_error"))
  expect_match(conditionMessage(e),
               "^file '.*': invalid closing tag name at line 1")
  expect_identical(DBI::dbListTables(db$conn), character())
  e <- error_of(write_xml_tables(character(0), db$conn))
  expect_s3_class(e, "quarnex_error_argument")
  expect_match(conditionMessage(e), "^`file` is character\\(0\\)")
})
