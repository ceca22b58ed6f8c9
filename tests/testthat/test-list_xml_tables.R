test_that("the listing holds what a read gives, table by table", {
  x <- dump(
    "<a><k_id>1</k_id><index>i</index><x/><x/></a>", "text under the root",
    "<b/>", "<a><y>2</y><x>3</x></a>", "<b><z>1</z></b>"
  )
  path <- tempfile(fileext = ".xml")
  writeLines(x, path)
  tables <- with_unread(read_xml_tables(path))$value
  want <- data.frame(
    table = names(tables),
    rows = vapply(tables, nrow, 0L, USE.NAMES = FALSE)
  )
  want$columns <- lapply(tables, names)
  names(want$columns) <- NULL
  for (setting in engine_settings) {
    expect_identical(with_engine(setting, list_xml_tables(path)), want,
                     label = describe_setting(setting))
  }
  expect_identical(want$columns[[1]], c("k_id", "index2", "x", "x", "y"))
})

test_that("the listing reads the same sources, and fails as a read does", {
  text <- readChar(sample_path(), file.size(sample_path()), useBytes = TRUE)
  want <- list_xml_tables(sample_path())
  expect_identical(want$table, c("site", "sensor", "reading"))
  expect_identical(list_xml_tables(write_with(bzfile, text, ".xml")), want)
  con <- rawConnection(charToRaw(text))
  on.exit(close(con))
  expect_identical(list_xml_tables(con), want)
  expect_identical(list_xml_tables(fixture("one-xml.zip"))$columns,
                   list("v_id"))
  empty <- tempfile()
  file.create(empty)
  expect_identical(nrow(list_xml_tables(empty)), 0L)
  expect_identical(names(list_xml_tables(empty)), c("table", "rows", "columns"))
  path <- tempfile()
  writeLines(c("<dump>", "<t><v>1</v></t", "</dump>"), path)
  expect_identical(error_of(list_xml_tables(path)), error_of(read_xml_tables(path)))
  expect_s3_class(error_of(list_xml_tables(tempfile())), "quarnex_error_file")
})
