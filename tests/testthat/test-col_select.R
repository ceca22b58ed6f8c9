# Chosen columns are checked against the full read's columns of those
# names, in the order given (each name's columns, where a table repeats
# one).

select_dump <- paste0(
  "<dump>",
  "<site name='L'><site_id>1</site_id><name>Lyon</name><index>4</index>",
  "<area>1.5</area></site>",
  "<reading><reading_id>1</reading_id><site_id>1</site_id><value>2.5</value>",
  "<note>a</note></reading>",
  "<site><site_id>2</site_id><name>Nantes</name><kind>x</kind></site>",
  "<reading><reading_id>2</reading_id><value>4</value><note>b</note></reading>",
  "<meter><meter_id>9</meter_id><name>m</name></meter>",
  "</dump>"
)

# The attribute of the first record is a second column "name" where
# attributes are read, and reported where they are not.
unreported <- function(x) {
  suppressWarnings(x, classes = "quarnex_warning_unread")
}

pick_columns <- function(frame, columns) {
  if (is.null(columns)) return(frame)
  at <- unlist(lapply(columns, function(n) which(names(frame) == n)))
  kept <- attributes(frame)
  x <- unclass(frame)[at]
  kept$names <- names(x)
  attributes(x) <- kept
  x
}

selected_expected <- function(full, col_select) {
  for (t in names(full)) {
    full[[t]] <- pick_columns(full[[t]], if (is.list(col_select))
      col_select[[t]] else col_select)
  }
  full
}

col_select_cases <- list(
  c("name", "site_id"),
  c("value", "index2"),
  list(site = c("name", "site_id")),
  list(reading = "value", meter = character()),
  list(site = c("kind", "area"), reading = c("note", "reading_id")),
  "id",
  "name"
)

test_that("col_select keeps the columns named, in the order given, in every table that has them", {
  path <- dump_file(select_dump)
  settings <- list(
    list(types = "character", attributes = FALSE, missing = "fill"),
    list(types = "guess", attributes = FALSE, missing = "na"),
    list(types = list(.default = "factor", site = c(area = "double")),
         attributes = TRUE, missing = "fill")
  )
  for (s in settings) {
    full <- unreported(process_xml(select_dump, types = s$types,
                                   attributes = s$attributes))
    full_file <- unreported(read_xml_tables(path, types = s$types,
                                            missing = s$missing,
                                            attributes = s$attributes))
    for (col_select in col_select_cases) {
      what <- paste(deparse(col_select), deparse(s$types), s$attributes)
      quiet <- if (identical(col_select, "id")) {
        function(x) unreported(suppressWarnings(
          x, classes = "quarnex_warning_column"))
      } else unreported
      for (setting in engine_settings[c(1, 2, 3)]) {
        with_engine(setting, {
          expect_identical(
            quiet(process_xml(select_dump, types = s$types,
                              attributes = s$attributes,
                              col_select = col_select)),
            selected_expected(full, col_select), label = what)
          for (chunk in c(16, 8 * 1024^2)) {
            expect_identical(
              quiet(read_xml_tables(path, types = s$types,
                                    missing = s$missing,
                                    attributes = s$attributes,
                                    chunk_size = chunk,
                                    col_select = col_select)),
              selected_expected(full_file, col_select), label = what)
          }
        })
      }
    }
  }
})

test_that("col_select works with tables, id, n_max and several files", {
  paths <- c(dump_file(select_dump), dump_file(select_dump))
  full <- unreported(read_xml_tables(paths, id = "file",
                                     tables = c("reading", "site")))
  got <- unreported(read_xml_tables(paths, id = "file",
                                    tables = c("reading", "site"),
                                    col_select = c("note", "site_id")))
  expect_identical(got, list(
    reading = pick_columns(full$reading, c("file", "note", "site_id")),
    site = pick_columns(full$site, c("file", "site_id"))))
  expect_identical(
    unreported(read_xml_tables(paths[1], n_max = 1,
                               col_select = list(site = "name"))),
    list(site = data.frame(name = "Lyon")))
  expect_identical(
    read_xml_tables(paths[1], n_max = 1, col_select = list(site = "name"),
                    attributes = TRUE),
    list(site = data.frame(name = "L", name = "Lyon", check.names = FALSE)))
})

test_that("col_select warns of the names that no table read holds, and passes over the types of columns left out", {
  select_dump <- gsub(" name='L'", "", select_dump)
  expect_warning(
    out <- process_xml(select_dump, col_select = c("name", "nope")),
    "column 'nope'", class = "quarnex_warning_column")
  expect_identical(names(out$site), "name")
  expect_warning(
    process_xml(select_dump, col_select = list(site = "nope", gone = "x")),
    "table 'site', column 'nope'; table 'gone'",
    class = "quarnex_warning_column")
  expect_no_warning(
    typed <- process_xml(select_dump, col_select = list(site = "name"),
                         types = list(site = c(area = "double"))))
  expect_identical(typed$site, data.frame(name = c("Lyon", "Nantes")))
  expect_warning(
    process_xml(select_dump, col_select = list(site = "name"),
                types = list(meter = c(nope = "double"))),
    class = "quarnex_warning_type")
})

test_that("col_select is checked before anything is read", {
  path <- dump_file("<d><a/></d>")
  bad <- list(NA_character_, c("a", "a"), 1, list("x"), list(a = 1),
              list(a = "x", a = "y"), list(a = c("x", NA)), data.frame(a = 1))
  for (col_select in bad) {
    expect_error(read_xml_tables(path, col_select = col_select),
                 class = "quarnex_error_argument",
                 label = deparse(col_select))
    expect_error(process_xml("<d/>", col_select = col_select),
                 class = "quarnex_error_argument",
                 label = deparse(col_select))
  }
})

test_that("the chunked reader and the loads keep the chosen columns alone", {
  path <- dump_file(gsub(" name='L'", "", select_dump))
  full <- read_xml_tables(path, types = "guess")
  for (col_select in col_select_cases[-6]) {
    expected <- selected_expected(full, col_select)
    got <- list()
    withr_options(list(quarnex.test_part_bytes = 60,
                       quarnex.test_batch_bytes = 1),
      read_xml_tables_chunked(path, function(table, chunk, pos) {
        got[[table]] <<- rbind(got[[table]], chunk)
        TRUE
      }, chunk_rows = 1, types = "guess", col_select = col_select))
    got <- lapply(got, function(x) {
      rownames(x) <- NULL
      x
    })
    # rbind() drops the rows of chunks without columns.
    expected <- expected[vapply(expected, ncol, 0L) > 0]
    expect_equal(got[names(expected)], expected, label = deparse(col_select))
    db <- sqlite_file()
    suppressWarnings(
      write_xml_tables(path, db$conn, types = "guess",
                       col_select = col_select),
      classes = "quarnex_warning")
    for (t in names(expected)) {
      if (!ncol(expected[[t]])) next
      expect_equal(db_table(db$conn, t), as.data.frame(expected[[t]]),
                   label = paste(deparse(col_select), t))
    }
  }
})
