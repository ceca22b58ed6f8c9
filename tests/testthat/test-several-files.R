# Several files read in one call must give what one document holding all
# their records, in file order, under one root gives. Each random set is
# made from its own seed: set.seed(seed); random_dump_set() gives it again.

several_tables <- c("site", "road", "t", "caf\u00e9")
# Each field draws its values from a pool that guessing reads as one type,
# or (x) as any of them; a file takes one or two values of each pool, so
# that files guess a column differently. Fields named "index" and "index2"
# both come back as "index2", and stay two columns.
several_values <- list(
  k_id = c("1", "7", "-2", "0012", "abc", ""),
  n = c("1", "-7", "0012", "42", "", "NA"),
  d = c("1.5", "-0.25", "1e3", "7", "", "NA"),
  l = c("T", "FALSE", "true", "", "NA"),
  s = c("a", "Lyon", "", "NA", "\u00e9t\u00e9"),
  x = c("1", "2.5", "T", "F", "1+2i", "abc", "", "NA", "2147483648", "-3"),
  index = c("1", "b", ""),
  index2 = c("x", "4"),
  "caf\u00e9" = c("2", "3.5", "NA")
)

# The records of one file: elements of tables and fields drawn at random,
# some fields repeated or left out, text beside the fields, and character
# data straight under the root (the table ""), between two elements: such
# data at the end of one file and the start of the next would be one run in
# the bound text, and two in the files.
random_records <- function() {
  tables <- sample(several_tables, sample(1:3, 1))
  pools <- lapply(several_values, function(v) sample(v, sample(1:2, 1)))
  n <- sample(0:8, 1)
  vapply(seq_len(n), function(i) {
    if (i > 1 && i < n && chance(0.05)) return("<![CDATA[root text]]>")
    table <- pick(tables)
    fields <- pick(names(several_values), sample(0:5, 1))
    cells <- vapply(fields, function(f) {
      value <- pick(pools[[f]])
      if (!nzchar(value) && chance(0.5)) sprintf("<%s/>", f) else
        sprintf("<%s>%s</%s>", f, value, f)
    }, "", USE.NAMES = FALSE)
    if (chance(0.05)) cells <- c(cells, "beside")
    sprintf("<%s>%s</%s>", table, paste(cells, collapse = ""), table)
  }, "")
}

write_dump <- function(records, path) {
  writeBin(charToRaw(enc2utf8(paste0(
    "<dump>\n", paste(records, collapse = "\n"), "\n</dump>\n"
  ))), path)
  path
}

# The files of a random set, and one file holding all their records.
random_dump_set <- function(dir) {
  records <- lapply(seq_len(sample(1:4, 1)), function(i) random_records())
  paths <- vapply(seq_along(records), function(i) {
    write_dump(records[[i]], file.path(dir, sprintf("part%d.xml", i)))
  }, "")
  list(paths = paths,
       whole = write_dump(unlist(records), file.path(dir, "whole.xml")))
}

several_types <- list(
  "character", "guess", "factor",
  list(t = c(n = "integer", d = "double", l = "logical", s = "factor"),
       site = c(x = "character", n = "double", k_id = "guess"),
       .default = "guess")
)

test_that("random sets of files read as one document of all their records", {
  dir <- tempfile("several")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (seed in 20281000 + seq_len(random_rounds(80))) {
    set.seed(seed)
    set <- random_dump_set(dir)
    held <- names(suppressWarnings(read_xml_tables(set$whole)))
    picked <- if (length(held) && chance(0.3)) sample(held, sample(length(held), 1))
    threads <- sample(1:2, 1)
    for (types in several_types) {
      for (missing in c("fill", "na")) {
        read <- function(file) suppressWarnings(read_xml_tables(
          file, tables = picked, types = types, missing = missing,
          threads = threads
        ))
        label <- sprintf("set from seed %d, types %s, missing %s", seed,
                         paste(unlist(types), collapse = " "), missing)
        got <- read(set$paths)
        expect_same(got, read(set$whole), label = label)
        if (identical(types, "guess")) {
          # Guessing over all the files is guessing the bound text.
          text <- suppressWarnings(read_xml_tables(set$paths, tables = picked,
                                                   missing = missing))
          expect_same(got, lapply(text, function(frame) {
            guessed <- !endsWith(names(frame), "_id")
            frame[guessed] <- lapply(frame[guessed], utils::type.convert,
                                     na.strings = c("", "NA"),
                                     as.is = TRUE)
            frame
          }), label = paste(label, "against type.convert()"))
        }
      }
    }
    expect_same(list_xml_tables(set$paths), list_xml_tables(set$whole),
                label = sprintf("listing of the set from seed %d", seed))
  }
})

test_that("a column guessed apart in each file is guessed over all of them", {
  dir <- tempfile("guess")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # The values of column x in each file; NULL for a file whose records lack
  # it. The second file's text is lost when the first guess is kept.
  cases <- list(
    list(c("T", "NA"), "abc"), list("1", "2.5"), list("1", "1+2i"),
    list("2.5", "1+2i"), list("T", "1"), list(c("", "NA"), "5"),
    list(c("NA", ""), "x"), list("2147483648", "1"), list("x", NULL),
    list(NULL, c("", "F")), list("0012", c("a", "")), list("", "")
  )
  for (case in cases) {
    records <- lapply(case, function(values) {
      if (is.null(values)) return("<t><y>1</y></t>")
      sprintf("<t><x>%s</x></t>", values)
    })
    paths <- vapply(seq_along(records), function(i) {
      write_dump(records[[i]], file.path(dir, sprintf("%d.xml", i)))
    }, "")
    whole <- write_dump(unlist(records), file.path(dir, "whole.xml"))
    for (missing in c("fill", "na")) {
      expect_same(
        read_xml_tables(paths, types = "guess", missing = missing),
        read_xml_tables(whole, types = "guess", missing = missing),
        label = paste(deparse(case), missing)
      )
    }
  }
})

test_that("`id` puts each row's file first, as given, and refuses a clash", {
  dir <- tempfile("dumps")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  a <- write_dump(c("<site><site_id>1</site_id><name>North</name></site>",
                    "<road><road_id>7</road_id></road>"),
                  file.path(dir, "a.xml"))
  b <- file.path(dir, "b.xml.gz")
  con <- gzfile(b, "wb")
  writeBin(charToRaw(paste0(
    "<dump><site><site_id>2</site_id><city>Lyon</city></site>",
    "<site><site_id>3</site_id><name>South</name></site></dump>")), con)
  close(con)
  d <- write_dump("<road><road_id>8</road_id></road>", file.path(dir, "d.xml"))

  got <- read_xml_tables(c(a, b, d), id = "file", missing = "na")
  expect_identical(names(got), c("site", "road"))
  expect_same(got$site, structure(
    list(file = c(a, b, b), site_id = 1:3, name = c("North", NA, "South"),
         city = c(NA, "Lyon", NA)),
    row.names = c(NA, -3L), class = "data.frame"
  ), label = "the sites of three files")
  expect_identical(got$road$file, c(a, d))
  expect_identical(got$road$road_id, c(7L, 8L))
  # One file takes `id` too.
  expect_identical(read_xml_tables(d, id = "source")$road$source, d)

  expect_error(read_xml_tables(c(a, b), id = "site_id"),
               "table 'site' has a column of that name",
               class = "quarnex_error_id")
})

test_that("a failure in one file names it and keeps its class", {
  dir <- tempfile("dumps")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  good <- write_dump("<t><a>1</a></t>", file.path(dir, "good.xml"))
  bad <- file.path(dir, "bad.xml")
  writeLines("<dump><t><a>1</a></t><t>", bad)
  typed <- write_dump("<t><a>x</a></t>", file.path(dir, "typed.xml"))
  con <- file(good)
  on.exit(close(con), add = TRUE)
  cases <- list(
    list(call = quote(read_xml_tables(c(good, bad))),
         class = "rapidxml::parse_error",
         pattern = "^file '.*bad.xml': unexpected end of data at line 2"),
    list(call = quote(list_xml_tables(c(good, bad))),
         class = "rapidxml::parse_error", pattern = "^file '.*bad.xml': "),
    list(call = quote(read_xml_tables(c(good, typed),
                                      types = list(t = c(a = "integer")))),
         class = "quarnex_error_type", pattern = "row 1 of file '.*typed.xml'"),
    list(call = quote(read_xml_tables(c(good, file.path(dir, "none.xml")))),
         class = "quarnex_error_file",
         pattern = "^file '.*none.xml' does not exist \\(file 2 of 2\\)$"),
    list(call = quote(read_xml_tables(c(good, good), tables = c("t", "u"))),
         class = "quarnex_error_table",
         pattern = "table 'u' is in none of the 2 files; their tables: 't'"),
    list(call = quote(read_xml_tables(list(con, con))),
         class = "quarnex_error", pattern = "a connection is none"),
    list(call = quote(read_xml_tables(con, id = "file")),
         class = "quarnex_error", pattern = "a connection has no name"),
    list(call = quote(read_xml_tables(c(good, NA))),
         class = "quarnex_error", pattern = "holds NA \\(at position 2\\)"),
    list(call = quote(read_xml_tables(c(good, good), id = NA_character_)),
         class = "quarnex_error", pattern = "`id` must be NULL or a column name"),
    list(call = quote(read_xml_tables(c(good, good), threads = 0)),
         class = "quarnex_error", pattern = "^`threads` must be a whole number")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$pattern, class = case$class,
                 label = deparse(case$call))
  }
  # A table that `types` names and only a later file holds is no warning.
  expect_no_warning(read_xml_tables(c(good, typed), types = list(t = c(a = "factor"))))
  expect_warning(read_xml_tables(c(good, typed), types = list(u = c(a = "factor"))),
                 class = "quarnex_warning_type")
})
