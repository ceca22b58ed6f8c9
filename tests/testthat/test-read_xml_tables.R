sample_path <- function() {
  system.file("extdata", "sample.xml", package = "quarnex")
}

sample_tables <- function() {
  process_xml(readChar(sample_path(), file.size(sample_path()), useBytes = TRUE))
}

fixture <- function(name) test_path("fixtures", name)

write_with <- function(con_fun, text, fileext) {
  path <- tempfile(fileext = fileext)
  con <- con_fun(path, "wb")
  writeBin(charToRaw(text), con)
  close(con)
  path
}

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
    expect_identical(read_xml_tables(sample_path(), chunk_size = size),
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

test_that("an empty file holds no tables", {
  path <- tempfile()
  file.create(path)
  expect_identical(read_xml_tables(path), no_tables())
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
    e <- error_of(read_xml_tables(path, chunk_size = 2))
    expect_s3_class(e, "quarnex_error_text")
    expect_match(conditionMessage(e), "zero byte at byte offset [34],")
  }
})

test_that("malformed dumps fail as process_xml fails", {
  path <- tempfile()
  writeLines(c("<dump>", "  <t><v>1</v></t", "</dump>"), path)
  e <- error_of(read_xml_tables(path, chunk_size = 3))
  expect_s3_class(e, "rapidxml::parse_error")
  expect_match(conditionMessage(e), "^expected > at line 3, column 1 ")
})

test_that("arguments are checked", {
  bad <- list(
    list(file = 1), list(file = c("a", "b")), list(file = NA_character_),
    list(file = sample_path(), chunk_size = 0),
    list(file = sample_path(), chunk_size = "big"),
    list(file = sample_path(), entry = 1)
  )
  for (args in bad) {
    expect_error(do.call(read_xml_tables, args), class = "quarnex_error")
  }
})

test_that("the thread count is an argument too, checked like the others", {
  for (threads in c(1, 2, 4)) {
    expect_identical(read_xml_tables(sample_path(), threads = threads,
                                     chunk_size = 5),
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
    e <- with_engine(setting, error_of(read_xml_tables(path, chunk_size = 64)))
    expect_s3_class(e, "quarnex_error_text")
    expect_match(conditionMessage(e), "zero byte at byte offset 4014,")
  }
})
