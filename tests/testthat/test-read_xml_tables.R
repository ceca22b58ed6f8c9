test_that("the bundled sample reads as its text does", {
  tables <- read_xml_tables(sample_path())
  expect_identical(tables, sample_tables())
  expect_identical(names(tables), c("site", "sensor", "reading"))
  expect_identical(tables$site$name, c("North Quay", "Harbour & Locks", "\u00c9tang Sud"))
  expect_identical(tables$site$index2, c("A-01", "", "C-07"))
  expect_identical(tables$reading$flag, c("", "estimated", ""))
})

test_that("compressed files are detected from their content", {
  text <- readChar(sample_path(), file.size(sample_path()), useBytes = TRUE)
  for (con_fun in list(gzfile, bzfile, xzfile)) {
    # The extension says nothing; the content decides.
    path <- write_with(con_fun, text, ".xml")
    expect_identical(read_xml_tables(path), sample_tables())
    unlink(path)
  }
})

test_that("small pieces split tags and characters anywhere", {
  for (size in c(1, 2, 7, 64)) {
    expect_identical(read_xml_tables(sample_path(), window_bytes = size),
                     sample_tables())
  }
})

test_that("zip archives give their XML entry, or the one named", {
  expect_identical(read_xml_tables(fixture("one-xml.zip")),
                   list(t = frame(v_id = 1L)))
  expect_identical(read_xml_tables(fixture("two-xml.zip"), entry = "b.xml"),
                   list(b = frame(v = "second")))
  expect_identical(read_xml_tables(fixture("lone-entry.zip")),
                   list(c = frame(v = "plain")))
})

test_that("archives without a clear entry fail with the entries listed", {
  cases <- list(
    list(fixture("two-xml.zip"), NULL, "several XML entries.*'a.xml', 'b.xml'"),
    list(fixture("one-xml.zip"), "missing.xml", "no entry 'missing.xml'.*'dump/tables.xml', 'notes.txt'"),
    list(sample_path(), "a.xml", "only to a .zip archive")
  )
  for (case in cases) {
    e <- error_of(read_xml_tables(case[[1]], entry = case[[2]]))
    expect_s3_class(e, "quarnex_error_zip")
    expect_match(conditionMessage(e), case[[3]])
  }
})

test_that("connections are read from where they stand", {
  con <- file(sample_path())
  expect_identical(read_xml_tables(con), sample_tables())
  # A connection opened here was closed again.
  expect_error(isOpen(con))

  con <- rawConnection(charToRaw("<skip/>\n<dump><t><v>1</v></t></dump>"))
  on.exit(close(con))
  readBin(con, "raw", 8)
  expect_identical(read_xml_tables(con), list(t = frame(v = "1")))
  expect_true(isOpen(con))
})

test_that("a pipe is read once, as a connection; the readers that read twice and several files refuse it", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("mkfifo")) || !nzchar(Sys.which("timeout")),
          "no mkfifo or timeout")
  fifo <- tempfile()
  on.exit(unlink(fifo))
  expect_identical(system2("mkfifo", fifo), 0L)
  # The writer gives up after a while, should the reader never open its
  # end, so that a fault fails the test rather than leaving a process.
  write_once <- function() {
    system2("timeout", c("20", "sh", "-c", shQuote(sprintf(
      "cat %s > %s", shQuote(sample_path()), shQuote(fifo)))), wait = FALSE)
  }
  write_once()
  expect_identical(read_xml_tables(fifo), sample_tables())
  write_once()
  expect_identical(list_xml_tables(fifo), list_xml_tables(sample_path()))

  # Refused before anything is opened: no writer is needed.
  e <- error_of(read_xml_tables_chunked(fifo, function(...) TRUE))
  expect_s3_class(e, "quarnex_error_file")
  expect_match(conditionMessage(e), "is a pipe or a device, whose bytes can be read only once", fixed = TRUE)
  skip_if_not_installed("RSQLite")
  conn <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(conn), add = TRUE)
  expect_s3_class(error_of(write_xml_tables(fifo, conn)), "quarnex_error_file")
  expect_identical(DBI::dbListTables(conn), character())
  for (file in list(c(sample_path(), fifo), fifo)) {
    e <- error_of(read_xml_tables(file, id = "file"))
    expect_s3_class(e, "quarnex_error_file")
    expect_match(conditionMessage(e), "read only once: read it alone", fixed = TRUE)
  }
})

test_that("an empty file holds no tables", {
  path <- tempfile()
  file.create(path)
  expect_identical(read_xml_tables(path), no_tables())
})

test_that("a path that is not plain ASCII reads as any other", {
  skip_if_not(l10n_info()[["UTF-8"]], "the session's encoding is not UTF-8")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "dump \u00e9t\u00e9 \u65e5\u672c.xml")
  expect_true(file.copy(sample_path(), path))
  # As typed in a session (in the native encoding) and as marked UTF-8;
  # the file is of many windows, so that the engine reads it ahead on a
  # thread where it opens the file itself.
  native <- enc2native(path)
  Encoding(native) <- "unknown"
  for (p in list(native, enc2utf8(path))) {
    for (threads in c(1, 2)) {
      expect_identical(read_xml_tables(p, threads = threads, window_bytes = 64),
                       sample_tables(), label = Encoding(p))
    }
    expect_identical(list_xml_tables(p), list_xml_tables(sample_path()))
  }
})

test_that("files that cannot be read fail naming the path", {
  missing <- file.path(tempdir(), "no-such-dump.xml")
  e <- error_of(read_xml_tables(missing))
  expect_s3_class(e, "quarnex_error_file")
  expect_identical(conditionMessage(e), sprintf("file '%s' does not exist", missing))
  expect_s3_class(error_of(read_xml_tables(tempdir())), "quarnex_error_file")
})

test_that("a zero byte in the file is reported where it stands", {
  zero <- as.raw(0)
  for (bytes in list(c(charToRaw("<r>"), zero, charToRaw("</r>")),
                     c(charToRaw("<r/>"), zero))) {
    path <- tempfile()
    writeBin(bytes, path)
    e <- error_of(read_xml_tables(path, window_bytes = 2))
    expect_s3_class(e, "quarnex_error_text")
    expect_match(conditionMessage(e), "zero byte at byte offset [34],")
  }
})

test_that("malformed dumps fail as process_xml fails", {
  path <- tempfile()
  writeLines(c("<dump>", "  <t><v>1</v></t", "</dump>"), path)
  e <- error_of(read_xml_tables(path, window_bytes = 3))
  expect_s3_class(e, "rapidxml::parse_error")
  expect_identical(conditionMessage(e), sprintf(
    "file '%s': expected > at line 3, column 1 (byte offset 24)", path))
})

test_that("arguments are checked", {
  bad <- list(
    list(file = 1), list(file = c("a", "b")), list(file = NA_character_),
    list(file = sample_path(), window_bytes = 0),
    list(file = sample_path(), window_bytes = "big"),
    list(file = sample_path(), entry = 1)
  )
  for (args in bad) {
    expect_error(do.call(read_xml_tables, args), class = "quarnex_error")
  }
})

test_that("`chunk_size`, the old name of `window_bytes`, works with one warning that says so", {
  path <- sample_path()
  cases <- list(
    read_xml_tables = function(...) read_xml_tables(path, ...),
    list_xml_tables = function(...) list_xml_tables(path, ...),
    read_xml_tables_chunked = function(...) {
      got <- list()
      read_xml_tables_chunked(path, function(table, chunk, pos) {
        got[[length(got) + 1L]] <<- chunk
      }, ...)
      got
    })
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    db <- sqlite_file()
    cases$write_xml_tables <- function(...) {
      write_xml_tables(path, db$conn, overwrite = TRUE, ...)
    }
  }
  for (name in names(cases)) {
    f <- cases[[name]]
    warned <- list()
    old <- withCallingHandlers(f(chunk_size = 7), warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    expect_identical(old, f(window_bytes = 7), label = name)
    expect_length(warned, 1L)
    expect_s3_class(warned[[1]], c("quarnex_warning_deprecated",
                                   "quarnex_warning", "warning", "condition"),
                    exact = TRUE)
    expect_match(conditionMessage(warned[[1]]), "use `window_bytes`",
                 label = name)
    # readr's chunk_size counts rows, as chunk_rows does here.
    expect_identical(grepl("`chunk_rows` is the number of rows",
                           conditionMessage(warned[[1]]), fixed = TRUE),
                     name == "read_xml_tables_chunked", label = name)
    expect_error(f(chunk_size = 7, window_bytes = 7), "give `window_bytes`",
                 class = "quarnex_error_argument", label = name)
    expect_error(f(window_bytes = 0), "`window_bytes` must be a number",
                 class = "quarnex_error_argument", label = name)
  }
})

test_that("the thread count is an argument too, checked like the others", {
  for (threads in unique(test_threads(c(1, 2, 4)))) {
    expect_identical(read_xml_tables(sample_path(), threads = threads,
                                     window_bytes = 5),
                     sample_tables())
  }
  for (bad in list(0, 2.5, NA, "2", c(1, 2), -1, factor(1))) {
    e <- error_of(read_xml_tables(sample_path(), threads = bad))
    expect_s3_class(e, "quarnex_error")
    expect_match(conditionMessage(e), "`threads` must be a whole number of at least 1")
  }
})

test_that("a zero byte is reported even after a syntax error before it", {
  path <- tempfile()
  writeBin(c(charToRaw("<r><t>&#12</t>"), charToRaw(strrep("<t/>", 1000)),
             as.raw(0), charToRaw("</r>")), path)
  for (setting in engine_settings) {
    e <- with_engine(setting,
                     error_of(read_xml_tables(path, window_bytes = 64)))
    expect_s3_class(e, "quarnex_error_text")
    expect_match(conditionMessage(e), "zero byte at byte offset 4014,")
  }
})

test_that("chosen tables come in the order given, each as a full read has it", {
  x <- dump(
    "<a><k_id>1</k_id><s>x</s></a>", "loose text",
    "<b><index>i</index></b>", "<a><s>y</s><t>new</t></a>", "<c/>"
  )
  path <- tempfile(fileext = ".xml")
  writeLines(x, path)
  full <- read_xml_tables(path)
  for (setting in engine_settings) {
    expect_identical(
      with_engine(setting, read_xml_tables(path, tables = c("c", "a", ""))),
      full[c(4, 1, 2)], label = describe_setting(setting)
    )
  }
  expect_identical(read_xml_tables(path, tables = character()), no_tables())
  # A malformed text fails as a full read does, whatever tables are chosen.
  writeLines(c(x, "<junk"), path)
  expect_identical(error_of(read_xml_tables(path, tables = "a")),
                   error_of(read_xml_tables(path)))
})

test_that("a table the dump does not hold is named, with those it holds", {
  e <- error_of(read_xml_tables(sample_path(), tables = c("site", "meter", "")))
  expect_s3_class(e, c("quarnex_error_table", "quarnex_error"))
  expect_match(conditionMessage(e), paste0(
    "^tables 'meter', '' are not in file '.*sample.xml'; ",
    "its tables: 'site', 'sensor', 'reading'$"
  ))
  for (bad in list(NA_character_, c("site", "site"), 1, list("site"))) {
    expect_error(read_xml_tables(sample_path(), tables = bad),
                 class = "quarnex_error")
  }
})

test_that("with missing = \"na\", cells records leave out are NA, and only those", {
  x <- dump(
    "<t><a_id>4</a_id><s>x</s><s>twice</s><n_id>abc</n_id></t>",
    "<t><s></s><a_id></a_id></t>", "<t/>"
  )
  path <- tempfile(fileext = ".xml")
  writeLines(x, path)
  expect_warning(out <- read_xml_tables(path, missing = "na"),
                 class = "quarnex_warning_unread")
  # A present cell is read as ever: empty text is "" or 0, and so is text
  # that is no number; the second column of a repeated name is never
  # written, so all of it is missing.
  expect_identical(out$t, frame_list(
    list(c(4L, 0L, NA), c("twice", "", NA), rep(NA_character_, 3),
         c(0L, NA, NA)),
    c("a_id", "s", "s", "n_id")
  ))
  expect_identical(with_unread(read_xml_tables(path, missing = "fill")),
                   with_unread(process_xml(x)))
  expect_error(read_xml_tables(path, missing = "zero"), class = "quarnex_error")
  expect_error(read_xml_tables(path, missing = NA), class = "quarnex_error")
})

test_that("cells left out read the same on threads as on one, NA or filled, of some tables or all", {
  # On threads, every batch's cells name their values by the place that the
  # merge of the threads' dictionaries gave them; the small read on one
  # thread keeps each value where it stands. Values repeat across batches,
  # tables and columns; whole batches lack a column that others have.
  records <- c(
    "<t><a>x</a><b>y</b></t>", "<t><b>y</b><c_id>2</c_id></t>",
    "<u><c>x</c></u>", "<t><c_id>3</c_id><a>z</a></t>", "<t/>",
    "<u><c>y</c><d></d></u>", "<t><a>x</a><b>w</b></t>", "<u/>"
  )
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeLines(dump(rep(records, 25), "<v><e>only</e></v>"), path)
  for (missing in c("fill", "na")) {
    for (tables in list(NULL, c("u", "v"))) {
      expected <- read_xml_tables(path, missing = missing, tables = tables)
      for (setting in engine_settings) {
        expect_identical(
          with_engine(setting, read_xml_tables(path, missing = missing,
                                               tables = tables)),
          expected,
          label = paste(missing, paste(tables, collapse = ","),
                        describe_setting(setting))
        )
      }
    }
  }
})

test_that("the text's strings are marked UTF-8", {
  out <- read_xml_tables(sample_path())
  expect_identical(Encoding(out$site$name), c("unknown", "unknown", "UTF-8"))
  x <- "<r><caf\u00e9><n\u00e4me>\u263a</n\u00e4me></caf\u00e9></r>"
  path <- tempfile()
  writeBin(charToRaw(enc2utf8(x)), path)
  out <- read_xml_tables(path)
  expect_identical(Encoding(c(names(out), names(out[[1]]), out[[1]][[1]])),
                   rep("UTF-8", 3))
})

test_that("declared encodings are converted to UTF-8 as they are read", {
  write_raw <- function(...) {
    path <- tempfile(fileext = ".xml")
    writeBin(c(...), path)
    path
  }
  text <- function(s) charToRaw(s)
  decl <- function(enc) text(sprintf("<?xml version=\"1.0\" encoding=\"%s\"?>\n", enc))
  body <- function(bytes) c(text("<r><t><v>"), bytes, text("</v><w>&#233;&#8364;</w></t></r>"))
  cases <- list(
    list(decl("ISO-8859-1"), as.raw(0xe9), "\u00e9"),
    list(decl("latin1"), as.raw(c(0x41, 0xe9)), "A\u00e9"),
    list(decl("Windows-1252"), as.raw(c(0x80, 0x93, 0x94)), "\u20ac\u201c\u201d"),
    list(decl("cp1252"), as.raw(0xe9), "\u00e9"),
    list(decl("us-ascii"), text("plain"), "plain"),
    list(decl("utf-8"), text("\u00e9"), "\u00e9")
  )
  for (case in cases) {
    path <- write_raw(case[[1]], body(case[[2]]))
    for (size in c(1, 5, 8192)) {
      out <- read_xml_tables(path, window_bytes = size)
      expect_identical(out$t$v, case[[3]])
      expect_identical(out$t$w, "\u00e9\u20ac")
    }
  }
  # UTF-16 is found by its byte-order mark, which wins over a declaration;
  # tiny windows cut code units and surrogate pairs in two.
  doc <- "<?xml version='1.0' encoding='ISO-8859-1'?><r><t><v>caf\u00e9 \U0001f600</v></t></r>"
  for (enc in c("UTF-16LE", "UTF-16BE")) {
    bom <- if (enc == "UTF-16LE") as.raw(c(0xff, 0xfe)) else as.raw(c(0xfe, 0xff))
    path <- write_raw(bom, iconv(doc, "UTF-8", enc, toRaw = TRUE)[[1]])
    for (size in c(1, 3, 8192)) {
      expect_identical(read_xml_tables(path, window_bytes = size)$t$v,
                       "caf\u00e9 \U0001f600")
    }
  }
  # A UTF-8 byte-order mark wins too.
  path <- write_raw(as.raw(c(0xef, 0xbb, 0xbf)), decl("ISO-8859-1"),
                    body(text("\u00e9")))
  expect_identical(read_xml_tables(path)$t$v, "\u00e9")
})

test_that("an XML declaration names the encoding only as XML writes it", {
  # The value of the first `encoding` before the first ">", after one white
  # space past "<?xml", quoted with one mark on both sides, within the
  # first 1024 bytes; an é in latin1 shows whether it was taken.
  read_with <- function(declaration) {
    path <- tempfile(fileext = ".xml")
    writeBin(c(charToRaw(declaration), charToRaw("<r><t><v>"), as.raw(0xe9),
               charToRaw("</v></t></r>")), path)
    tryCatch(read_xml_tables(path)$t$v,
             quarnex_error_encoding = function(e) conditionMessage(e))
  }
  latin1 <- c(
    "<?xml version=\"1.0\" encodingX=\"x\" encoding='latin1'?>",
    "<?xml\tencoding = \"latin1\" ?>",
    "<?xml version='1.0'\nencoding=\n'latin1'?>"
  )
  for (declaration in latin1) {
    expect_identical(read_with(declaration), "\u00e9")
  }
  none <- c(
    "<?xmlencoding=\"latin1\"?>",
    "<?xml a=\">\" encoding=\"latin1\"?>",
    "<?xml encoding=\"latin1'?>",
    "<?xml encoding?=\"latin1\"?>",
    paste0("<?xml a=\"", strrep("x", 1024), "\" encoding=\"latin1\"?>")
  )
  for (declaration in none) {
    expect_match(read_with(declaration), "is not valid UTF-8", fixed = TRUE)
  }
  expect_match(read_with("<?xml encoding=\"lat>in1\"?>"),
               "declares the encoding 'lat>in1', which quarnex", fixed = TRUE)
})

test_that("files end where their windows end, whatever the window", {
  text <- readChar(sample_path(), file.size(sample_path()), useBytes = TRUE)
  size <- nchar(text, "bytes")
  path <- tempfile(fileext = ".xml")
  writeChar(text, path, eos = NULL, useBytes = TRUE)
  # One window exactly, windows that the file fills exactly, one byte
  # more than a window, and a last window of one byte; on one thread and
  # with a reader thread ahead of the scan.
  windows <- c(size, size / 2, size - 1, size + 1)
  windows <- c(windows[windows == round(windows)], 3)
  for (setting in list(engine_settings[[1]], engine_settings[[2]])) {
    for (window in windows) {
      expect_identical(
        with_engine(setting, read_xml_tables(path, window_bytes = window,
                                             threads = setting$threads)),
        sample_tables())
    }
  }
})

utf16le <- function(s) iconv(s, "UTF-8", "UTF-16LE", toRaw = TRUE)[[1]]

test_that("encodings that cannot be read fail, naming the encoding and where", {
  write_raw <- function(...) {
    path <- tempfile(fileext = ".xml")
    writeBin(c(...), path)
    path
  }
  decl <- function(enc) charToRaw(sprintf("<?xml version=\"1.0\" encoding=\"%s\"?>", enc))
  cases <- list(
    list(write_raw(decl("US-ASCII"), charToRaw("<r>"), as.raw(0xe9), charToRaw("</r>")),
         "is not valid US-ASCII: the bytes at byte offset 44 "),
    list(write_raw(decl("windows-1252"), charToRaw("<r>"), as.raw(0x81), charToRaw("</r>")),
         "is not valid windows-1252: the bytes at byte offset 48 "),
    list(write_raw(as.raw(c(0xff, 0xfe)), iconv("<r>", "UTF-8", "UTF-16LE", toRaw = TRUE)[[1]],
                   as.raw(c(0x00, 0xdc, 0x3c, 0x00))),
         "is not valid UTF-16LE: the bytes at byte offset 8 "),
    list(write_raw(as.raw(c(0xff, 0xfe)), utf16le("<r/>"), as.raw(0x20)),
         "is not valid UTF-16LE: the bytes at byte offset 10 "),
    # Text without a declaration, or declared UTF-8, must be UTF-8.
    list(write_raw(charToRaw("<r>caf\u00e9"), as.raw(0xff), charToRaw("</r>")),
         "is not valid UTF-8: the bytes at byte offset 8 "),
    list(write_raw(decl("UTF-8"), charToRaw("<r>"), as.raw(c(0xed, 0xa0, 0x80)),
                   charToRaw("</r>")),
         "is not valid UTF-8: the bytes at byte offset 41 "),
    list(write_raw(charToRaw("<r/><!-- "), as.raw(c(0xe2, 0x82))),
         "is not valid UTF-8: the bytes at byte offset 9 "),
    list(write_raw(decl("Shift_JIS"), charToRaw("<r/>")),
         "declares the encoding 'Shift_JIS', which quarnex cannot convert"),
    list(write_raw(decl("no-such-thing"), charToRaw("<r/>")),
         "declares the encoding 'no-such-thing', which quarnex does not know"),
    list(write_raw(decl("UTF-16"), charToRaw("<r/>")),
         "declares the encoding 'UTF-16' but has no byte-order mark")
  )
  for (case in cases) {
    e <- error_of(read_xml_tables(case[[1]], window_bytes = 3))
    expect_s3_class(e, c("quarnex_error_encoding", "quarnex_error"))
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
})

test_that("in a converted text, errors give the file's lines and columns", {
  path <- tempfile(fileext = ".xml")
  latin1 <- c(charToRaw("<?xml version='1.0' encoding='latin1'?>\n<r>\n<t>"),
              as.raw(c(0xe9, 0xe9, 0xe9)), charToRaw("<v></v</t></r>"))
  writeBin(latin1, path)
  for (setting in engine_settings) {
    e <- with_engine(setting, error_of(read_xml_tables(path, window_bytes = 4)))
    expect_identical(conditionMessage(e), paste0(
      "file '", path, "': invalid closing tag name at line 3, column 14 ",
      "(byte offset 60 in the text converted to UTF-8)"
    ))
  }
  # In UTF-16 a character takes two bytes, four beyond U+FFFF; the zero
  # bytes of UTF-16 are no zero bytes of the text.
  doc <- "<r>\n<t>\U0001f600<v></v</t></r>"
  writeBin(c(as.raw(c(0xfe, 0xff)), iconv(doc, "UTF-8", "UTF-16BE", toRaw = TRUE)[[1]]),
           path)
  e <- error_of(read_xml_tables(path))
  expect_identical(conditionMessage(e), paste0(
    "file '", path, "': invalid closing tag name at line 2, column 25 ",
    "(byte offset 18 in the text converted to UTF-8)"
  ))
  # A zero byte of the converted text is still refused, at its offset there.
  writeBin(c(as.raw(c(0xff, 0xfe)), utf16le("<r>"), as.raw(c(0, 0))), path)
  e <- error_of(read_xml_tables(path))
  expect_s3_class(e, "quarnex_error_text")
  expect_match(conditionMessage(e),
               "zero byte at byte offset 3 of the text converted to UTF-8,")
})

test_that("a progress bar can be asked for, and changes nothing", {
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  gz <- write_with(gzfile, readChar(sample_path(), 1e5, useBytes = TRUE), ".xml.gz")
  for (path in c(sample_path(), gz)) {
    expect_identical(
      suppressMessages(read_xml_tables(path, progress = TRUE,
                                       window_bytes = 64)),
      read_xml_tables(path, progress = FALSE)
    )
  }
  expect_identical(
    suppressMessages(list_xml_tables(sample_path(), progress = TRUE)),
    list_xml_tables(sample_path(), progress = FALSE)
  )
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1)) {
    expect_error(read_xml_tables(sample_path(), progress = bad),
                 class = "quarnex_error")
  }
  # Not shown outside an interactive session, nor when the option says no.
  expect_false(show_progress())
  withr_options(list(quarnex.progress = FALSE), expect_false(show_progress()))
})

test_that("the progress bar takes updates after the last byte", {
  # A long merge polls, and so updates the bar, after the engine has
  # reported every byte of the file.
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  read <- function() {
    update <- progress_bar(sample_path(), 100)
    update(50, FALSE)
    update(100, TRUE)
    update(100, FALSE)
    update(100, TRUE)
    "read"
  }
  expect_identical(suppressMessages(read()), "read")
})

test_that("what stands between records reads as in the whole text, wherever windows end", {
  # Comments, processing instructions, DOCTYPEs and runs of white space at
  # the top level and among the root's children, and text directly inside
  # the root; some with the text ending inside them, or an error after
  # them. A window that ends inside one, or a batch smaller than one, has
  # the engine read it as it streams.
  cases <- c(
    "<d>\n <t><v>1</v></t>\n <!-- a - note -- with > and --->\n <t><v>2</v></t>\n</d>\n",
    "<?xml version='1.0'?>\n<d><t><v>1</v></t><?pi a ? > b??><t><v>2</v></t><?x?></d>",
    "<!DOCTYPE d [<!ENTITY e '[x]'> [ ] ]>\n<!x y>\n<d><!---><t><v>1</v></t></d>",
    "  \n\t <d>   \n\n <t><v>1</v></t>  \r\n  <t><v>2</v></t>\n\n </d> \n\n  ",
    "<!-- one -->  <!-- two --><d><t/></d>\n<!-- after the root -->\n",
    "<d><t><v>1</v></t> some text &amp; more;text &#65; \n and\tmore <t><v>2</v></t>tail</d>",
    "<d>   a\n <!-- c -->\n   b  <![CDATA[x]]><!--c-->y<t/>\n</d>",
    "<d><t><v>1</v></t>\n<!-- c\n -->\n<t><v>2</v></t\n</d>",
    "<d><t><v>1</v></t>\n<!-- never\n closed --",
    "<d><t/></d>\n<?pi never closed ?",
    "<!DOCTYPE d [ [ ] \n<d><t/></d>",
    "<d>\n<!x never closed\n",
    "<d><t/>\n   \n",
    "<d><t/></d>\n<!-- c -->\n junk",
    "<d><t/>text &#12 more</d>",
    "<d><t/>text &#x110000; more</d>",
    "<d><t/>   \r\n  a b  <!-- c -->  c<t/>\r  \n <![CDATA[x]]>  <t/>  y\r\n</d>",
    "<d><!-- c -->  \r\n\t text<t/>\n<?p?>\t\t<!--c-->  \n\n<![CDATA[  ]]>z</d>",
    "<d>\r\n<t><v>1</v></t>\r\r\n<!--\r-->\r\n<t><v>2</v></t\r\n</d>",
    "<d><t/>      \r\n        <t></d>",
    "<d/>      \r\n        junk",
    "<d>a\r\nb &amp;\r\n c<!--x-->d\r<t/>e\r\r\n<t/> \r\n f<t></d>\r\n"
  )
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  outcome <- function(expr) {
    tryCatch(expr, error = function(e) c(class(e)[1], conditionMessage(e)))
  }
  settings <- list(NULL, engine_settings[[1]], engine_settings[[2]])
  run <- function(setting, code) if (is.null(setting)) code else with_engine(setting, code)
  for (text in cases) {
    whole <- outcome(process_xml(text))
    writeBin(charToRaw(text), path)
    in_one <- outcome(read_xml_tables(path))
    if (is.list(whole)) expect_identical(in_one, whole, label = text)
    for (setting in settings) {
      expect_identical(run(setting, outcome(process_xml(text))), whole,
                       label = text)
      for (window in seq_len(nchar(text, "bytes"))) {
        got <- run(setting, outcome(read_xml_tables(
          path, window_bytes = window, threads = setting$threads
        )))
        expect_same(got, in_one, label = sprintf(
          "%s in windows of %d bytes", encodeString(text, quote = "'"), window
        ))
      }
    }
  }
  # Text among the root's children makes a record of a table with no name,
  # one for each run that elements part, whatever comments, character data
  # and white space stand in it.
  expect_identical(vapply(process_xml(cases[6]), nrow, 0L), c(t = 2L, 2L))
  expect_identical(vapply(process_xml(cases[17]), nrow, 0L), c(t = 3L, 3L))
  expect_identical(vapply(process_xml(cases[18]), nrow, 0L), c(2L, t = 1L))
  expect_identical(
    outcome(process_xml(cases[9])),
    c("quarnex_error_parse",
      "unexpected end of data at line 3, column 11 (byte offset 40)")
  )
})

test_that("lines and columns count on through what stands between records", {
  # The column of an error after a comment on its line counts the comment's
  # characters in the file's own units: a byte each in latin1, two or four
  # in UTF-16.
  latin1 <- c(charToRaw("<?xml version='1.0' encoding='latin1'?>\n<d>\n<!-- "),
              as.raw(c(0xe9, 0xe9)), charToRaw(" \n \xe9 --> <t><v>1</v></t  </d>"))
  utf16 <- c(as.raw(c(0xff, 0xfe)),
             utf16le("<d>\n<!-- \u00e9 \U0001f600 \n \U0001f600 --> <t></t  </d>"))
  cases <- list(
    list(latin1, "expected > at line 4, column 24 (byte offset 79 in the text converted to UTF-8)"),
    list(utf16, "expected > at line 3, column 33 (byte offset 36 in the text converted to UTF-8)")
  )
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  for (case in cases) {
    writeBin(case[[1]], path)
    expected <- sprintf("file '%s': %s", path, case[[2]])
    expect_identical(conditionMessage(error_of(read_xml_tables(path))), expected)
    for (setting in list(engine_settings[[1]], engine_settings[[2]])) {
      for (window in c(1:12, 25, 50)) {
        e <- with_engine(setting, error_of(read_xml_tables(
          path, window_bytes = window, threads = setting$threads
        )))
        expect_identical(conditionMessage(e), expected)
      }
    }
  }
})

test_that("a stretch between records past 4 GB streams, its lines counted", {
  skip_if_not(identical(Sys.getenv("QUARNEX_TEST_LARGE"), "true"),
              "set QUARNEX_TEST_LARGE=true to run the tests on > 2 GB texts")
  skip_if(!nzchar(Sys.which("head")) || !nzchar(Sys.which("tr")))
  # A comment of 2^32 + 10 newlines, then as many spaces, from a pipe: the
  # error after them is past 2^32 lines, columns and bytes.
  n <- 2^32 + 10
  run_of <- function(char) {
    sprintf("head -c %.0f /dev/zero | tr '\\0' '%s'", n, char)
  }
  cmd <- paste(sep = "; ", "printf '<d><t><v>1</v></t>\\n<!--'", run_of("\\n"),
               "printf -- '-->'", run_of(" "), "printf '<t><v>2</v></t </d>'")
  e <- error_of(read_xml_tables(pipe(cmd)))
  expect_identical(conditionMessage(e), sprintf(
    "connection '%s': expected > at line %.0f, column %.0f (byte offset %.0f)",
    cmd, n + 2, n + 19, 2 * n + 41
  ))
})

test_that("files are read as their text is: cells, line ends, references and the report", {
  text <- paste0(
    "<d>\r\n<t a='1'><v>x<!--c--><![CDATA[<y>]]>\r\nz</v><k_id>A-17</k_id></t>",
    "\r<t><v>&name;</v><v>2</v></t>\r\n</d><tail/>")
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  whole <- with_unread(process_xml(text))
  expect_identical(whole$value$t$v, c("x<y>\nz", "2"))
  expect_identical(whole$unread$kind,
                   c("id", "overwritten", "after_root", "unexpanded", "attributes"))
  for (setting in engine_settings) {
    got <- with_engine(setting, with_unread(read_xml_tables(
      path, window_bytes = sample(1:16, 1), threads = setting$threads)))
    expect_identical(got, whole, label = describe_setting(setting))
    expect_identical(with_engine(setting, with_unread(read_xml_tables(
      path, attributes = TRUE)))$value$t$a, c("1", ""))
  }
  # A latin1 file with Windows line ends: its lines end at each CR LF, its
  # columns count characters.
  latin1 <- c(charToRaw("<?xml version='1.0' encoding='ISO-8859-1'?>\r\n<r>\r\n<t>"),
              as.raw(c(0xe9, 0xe9)), charToRaw("<v>a\r\nb</v></t>\r\n</u>"))
  writeBin(latin1, path)
  e <- error_of(read_xml_tables(path, window_bytes = 5))
  expect_identical(conditionMessage(e), paste0(
    "file '", path, "': invalid closing tag name at line 5, column 4 ",
    "(byte offset 77 in the text converted to UTF-8)"))
  # References XML does not allow fail in a file as in a text.
  bad <- "<r><t><v>&#xD800;</v></t></r>"
  writeBin(charToRaw(bad), path)
  expect_identical(conditionMessage(error_of(read_xml_tables(path))),
                   paste0("file '", path, "': ",
                          conditionMessage(error_of(process_xml(bad)))))
})

test_that("several files report each row within its file, and listings report what shapes the tables", {
  dir <- tempfile("unread")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  first <- file.path(dir, "first.xml")
  second <- file.path(dir, "second.xml")
  writeBin(charToRaw("<d><t><k_id>1</k_id></t><t><k_id>2</k_id></t></d>"), first)
  writeBin(charToRaw(paste0("<d><t><k_id>3</k_id></t><t row='4'><k_id>x4</k_id>",
                            "</t></d><extra/>")), second)
  got <- with_unread(read_xml_tables(c(first, second)))
  expect_identical(got$value$t$k_id, c(1L, 2L, 3L, 0L))
  expect_identical(got$unread$kind, c("id", "after_root", "attributes"))
  expect_identical(got$unread$place, c(
    sprintf("table 't', column 'k_id', row 2 of file '%s'", second),
    sprintf("file '%s'", second),
    sprintf("table 't', row 2 of file '%s'", second)))
  expect_identical(with_unread(read_xml_tables(c(first, second), id = "from",
                                               attributes = TRUE))$unread$kind,
                   c("id", "after_root"))
  # A listing reads no cells: it reports what shapes the tables alone.
  listed <- with_unread(list_xml_tables(second))
  expect_identical(listed$unread$kind, c("after_root", "attributes"))
  expect_identical(listed$value$columns, list("k_id"))
  listed <- with_unread(list_xml_tables(c(first, second), attributes = TRUE))
  expect_identical(listed$unread$kind, "after_root")
  expect_identical(listed$value$columns, list(c("k_id", "row")))
  expect_error(list_xml_tables(second, attributes = "yes"), class = "quarnex_error")
})

test_that("a read in parts reports over every part, its rows counted from the first", {
  text <- dump(strrep("<t><k_id>1</k_id></t>", 40), "<t a='b'><k_id>x</k_id></t>",
               "<t><v><e/></v></t>")
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  whole <- with_unread(read_xml_tables(path))$unread
  parts <- 0L
  for (setting in engine_settings[1:3]) {
    out <- with_engine(setting, quarnex:::read_dump(
      path, NULL, 64, setting$threads, FALSE, tables = NULL,
      missing_na = FALSE, listing = FALSE, call = NULL,
      parts = list(on_part = function(part) {
        parts <<- parts + 1L
        TRUE
      }, part_bytes = 100)))
    expect_identical(out$unread, whole, label = describe_setting(setting))
  }
  expect_gt(parts, 3L)
  expect_identical(whole$place[whole$kind == "id"],
                   "table 't', column 'k_id', row 41")
})

test_that("an R error while the strings are made on threads releases them", {
  # The file's strings come to more than the room R keeps free before it
  # grows its heap, which the text, written in pieces, leaves small.
  pad <- strrep("p", 400)
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  out <- file(path, "w")
  writeLines("<dump>", out)
  for (k in 0:39) {
    n <- k * 5000 + 1:5000
    writeLines(sprintf("<t><a>%d</a><b>%s%d</b></t>", n, pad, n), out)
  }
  writeLines("</dump>", out)
  close(out)
  setting <- list(threads = test_threads(4), batch = 4096, piece = 1000)
  fail_once <- function() {
    error_at_heap_limit(function() {
      with_engine(setting, read_xml_tables(path, progress = FALSE))
    })
  }
  expect_s3_class(fail_once(), "error")
  before <- used_mb()
  for (i in 1:5) fail_once()
  # Nothing the failed reads made stays reachable.
  expect_lt(used_mb() - before, 1)
  read <- with_engine(setting, read_xml_tables(path, progress = FALSE))
  expect_identical(read$t$b[c(1, 2e5)], sprintf("%s%d", pad, c(1L, 200000L)))
})
