# `na`, `na_text`, the types' aliases and readr's specs, ISO 8601 dates and
# date-times, and `type_errors`, each against R's own conversion of the
# character read.

na_cases <- list(c("", "NA"), "NA", character(), c("n/a", "-"), c("", "x"),
                 "-999")

test_that("guessed columns are type.convert() with na.strings = na, for every na", {
  text <- typed_dump(t = list(
    a = c("1", "n/a", "", NA, "3"),
    b = c("x", "", "NA", NA, " "),
    c = c("T", "-", "F", "NA", NA),
    d = c("1.5", "-999", "x", "", "2"),
    e = c("-999", "1", "NA", NA, "")
  ))
  plain <- process_xml(text)
  for (na in na_cases) {
    expected <- lapply(plain, map_columns, function(x, name) {
      utils::type.convert(x, na.strings = na, as.is = TRUE)
    })
    for (setting in engine_settings[c(1, 3)]) {
      expect_same(with_engine(setting, process_xml(text, types = "guess",
                                                   na = na)),
                  expected, label = paste(deparse(na), describe_setting(setting)))
    }
  }
})

test_that("explicit types read the texts of na as NA, and na_text reaches text columns", {
  text <- typed_dump(t = list(
    n = c("1", "n/a", " ", NA), s = c("a", "n/a", "", NA),
    f = c("u", "n/a", "", NA)
  ))
  na <- c("", "n/a")
  out <- process_xml(text, na = na, types = list(t = c(n = "double",
                                                       f = "factor")))$t
  expect_identical(out$n, c(1, NA, NA, NA))
  expect_identical(out$s, c("a", "n/a", "", ""))
  expect_identical(out$f, factor(c("u", NA, NA, NA)))
  # Text columns keep their text unless asked; a left-out cell under
  # "fill" stays "", under "na" it is NA.
  expect_identical(process_xml(text, na = na, na_text = TRUE)$t$s,
                   c("a", NA, NA, ""))
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  expect_identical(read_xml_tables(path, na = na, na_text = TRUE,
                                   missing = "na")$t$s, c("a", NA, NA, NA))
  # "NA" outside na is a text like any other: no number.
  expect_error(process_xml(typed_dump(t = list(n = c("1", "NA"))), na = "",
                           types = "double"),
               class = "quarnex_error_type")
  # The default result does not move.
  expect_identical(process_xml(text, na = c("a", "u")), process_xml(text))
  for (bad in list(NA_character_, 1, NULL)) {
    expect_error(process_xml(text, na = bad), class = "quarnex_error_argument")
  }
  expect_error(process_xml(text, na_text = NA), class = "quarnex_error_argument")
})

date_cases <- c(
  "2014-08-18", "2000-02-29", "1900-02-28", "2024-02-29", "1970-01-01",
  "1969-12-31", "0000-01-01", "9999-12-31", "1600-02-29", "2014-12-31"
)
not_dates <- c("2014-02-30", "1900-02-29", "2014-13-01", "2014-00-10",
               "2014-8-18", "2014/08/18", " 2014-08-18", "2014-08-18x",
               "14-08-18", "2014-08-00", "2014-08-18T07:00")

random_dates <- function(n) {
  days <- sample(-719528:2932896, n, replace = TRUE)
  format(as.Date(days, origin = "1970-01-01"), "%Y-%m-%d")
}

test_that("Date columns are as.Date() of their ISO 8601 dates", {
  set.seed(23)
  values <- c(date_cases, random_dates(300))
  values <- values[nchar(values) == 10]
  text <- typed_dump(t = list(d = values))
  for (setting in engine_settings[c(1, 3, 5)]) {
    got <- with_engine(setting, process_xml(text, types = "Date"))$t$d
    expect_identical(got, as.Date(values))
  }
  for (v in not_dates) {
    expect_error(process_xml(typed_dump(t = list(d = c("2014-08-18", v))),
                             types = "date"),
                 class = "quarnex_error_type", label = v)
  }
  left <- process_xml(typed_dump(t = list(d = c("2014-08-18", "", NA),
                                          x = c("a", "b", "c"))),
                      types = list(t = c(d = "Date")))$t$d
  expect_identical(left, as.Date(c("2014-08-18", NA, NA)))
})

# Each case as we write it, and as R's strptime() takes the same instant:
# R 4.2 reads offsets as "+hhmm" only.
datetime_cases <- data.frame(stringsAsFactors = FALSE, ours = c(
  "2014-08-18T07:00:00", "2014-08-18 07:00:00", "2014-08-18T07:00",
  "2014-08-18T07:00:00Z", "2014-08-18T07:00:00.5", "2014-08-18T07:00:00.123",
  "1960-08-18 07:00:00.25", "2014-08-18T07:00:00+02:00",
  "2014-08-18T07:00:00+0200", "2014-08-18T07:00:00-05", "2000-02-29 23:59:59",
  "2014-08-18T23:59:60", "2014-08-18 24:00:00", "2014-08-18",
  "1969-12-31T23:59:59.999", "2014-08-18T07:00:00.000001Z",
  "2014-08-18T00:30:00+14:00", "2014-08-18T07:15-0930"
), r = c(
  "2014-08-18 07:00:00", "2014-08-18 07:00:00", "2014-08-18 07:00:00",
  "2014-08-18 07:00:00", "2014-08-18 07:00:00.5", "2014-08-18 07:00:00.123",
  "1960-08-18 07:00:00.25", "2014-08-18 07:00:00+0200",
  "2014-08-18 07:00:00+0200", "2014-08-18 07:00:00-0500",
  "2000-02-29 23:59:59", "2014-08-18 23:59:60", "2014-08-18 24:00:00",
  "2014-08-18 00:00:00", "1969-12-31 23:59:59.999",
  "2014-08-18 07:00:00.000001", "2014-08-18 00:30:00+1400",
  "2014-08-18 07:15:00-0930"
))

as_r_instant <- function(x) {
  zoned <- grepl("[+-][0-9]{4}$", x)
  out <- as.POSIXct(x, tz = "UTC", format = "%Y-%m-%d %H:%M:%OS")
  out[zoned] <- as.POSIXct(x[zoned], tz = "UTC", format = "%Y-%m-%d %H:%M:%OS%z")
  out
}

test_that("POSIXct columns are as.POSIXct() in UTC of their ISO 8601 date-times", {
  expected <- as_r_instant(datetime_cases$r)
  expect_false(anyNA(expected))
  set.seed(8601)
  n <- 400
  seconds <- round(stats::runif(n, -3e9, 4e9))
  fraction <- sample(c("", ".5", ".25", ".125", ".001", ".999999"), n, TRUE)
  r <- paste0(format(as.POSIXct(seconds, origin = "1970-01-01", tz = "UTC"),
                     "%Y-%m-%d %H:%M:%S"), fraction)
  ours <- c(datetime_cases$ours, sub(" ", "T", r))
  expected <- c(expected, as_r_instant(r))
  text <- typed_dump(t = list(t = ours))
  for (setting in engine_settings[c(1, 3, 5)]) {
    got <- with_engine(setting, process_xml(text, types = "POSIXct"))$t$t
    expect_identical(got, expected)
  }
  expect_identical(attr(got, "tzone"), "UTC")
  for (v in c("2014-08-18T7:00", "2014-08-18T07:60", "2014-08-18T07:00:62",
              "2014-08-18T25:00", "2014-08-18T07:00:00+15:00",
              "2014-08-18T07:00:00+02:", "2014-08-18T07:00:00 Z",
              "2014-08-18T", "2014-08-18 07", "2014-02-30T07:00")) {
    expect_error(process_xml(typed_dump(t = list(t = v)), types = "dttm"),
                 "is not an ISO 8601 date-time", class = "quarnex_error_type",
                 label = v)
  }
})

test_that("aliases and readr's specs name the types", {
  text <- typed_dump(t = list(a = c("1", "2"), b = c("1.5", "x"),
                              d = c("2014-08-18", "2014-08-19")),
                     u = list(a = c("7", "8"), c = c("T", "F")))
  long <- process_xml(text, types = list(t = c(a = "integer", d = "Date"),
                                         .default = "guess"))
  expect_identical(process_xml(text, types = list(t = c(a = "int", d = "date"),
                                                  .default = "?")), long)
  expect_identical(xml_types(t = c(a = "dbl", d = "dttm"), .default = "chr"),
                   list(t = c(a = "double", d = "POSIXct"),
                        .default = "character"))
  expect_identical(xml_types_of(long),
                   list(t = c(a = "integer", b = "character", d = "Date"),
                        u = c(a = "integer", c = "logical"),
                        .default = "character"))
  expect_error(process_xml(text, types = "ccd"), class = "quarnex_error_argument")
  skip_if_not_installed("readr")
  spec <- readr::cols(.default = readr::col_guess(), a = readr::col_double(),
                      d = readr::col_date())
  every <- process_xml(text, types = spec)
  expect_identical(every$t$a, c(1, 2))
  expect_identical(every$u$a, c(7, 8))
  expect_identical(every$t$d, as.Date(c("2014-08-18", "2014-08-19")))
  expect_identical(every$u$c, c(TRUE, FALSE))
  per <- process_xml(text, types = list(
    t = readr::cols(a = readr::col_integer(), b = readr::col_skip()),
    u = readr::cols(c = readr::col_character())))
  expect_identical(names(per$t), c("a", "d"))
  expect_identical(per$t$a, 1:2)
  expect_identical(per$u$c, c("T", "F"))
  refused <- list(readr::cols(a = readr::col_number()),
                  readr::cols(a = readr::col_time()),
                  readr::cols(a = readr::col_factor(levels = "x")),
                  readr::cols(a = readr::col_date("%d/%m/%Y")),
                  readr::cols(a = readr::col_datetime("%Y")))
  for (spec in refused) {
    expect_error(process_xml(text, types = spec),
                 "col_[a-z]+\\(\\).* is not taken",
                 class = "quarnex_error_argument")
  }
})

test_that("type_errors = \"na\" makes NA of the cells that do not fit, with one warning", {
  values <- c("1", "n/a", "2", "x", "3.5", "", "2147483648")
  text <- typed_dump(t = list(i = values, d = values, l = c(
    "T", "yes", "F", "no", "TRUE", NA, "maybe")), u = list(
    dt = c("2014-08-18", "soon", NA, "2014-08-19", "2014-08-20", "x", "y")))
  types <- list(t = c(i = "integer", d = "double", l = "logical"),
                u = c(dt = "Date"))
  expect_error(process_xml(text, types = types), class = "quarnex_error_type")
  expected <- NULL
  for (setting in engine_settings) {
    w <- NULL
    got <- withCallingHandlers(
      with_engine(setting, process_xml(text, types = types,
                                       type_errors = "na")),
      quarnex_warning_problems = function(e) {
        w <<- c(w, list(e))
        invokeRestart("muffleWarning")
      })
    expect_length(w, 1)
    expect_s3_class(w[[1]], c("quarnex_warning_problems", "quarnex_warning"))
    number <- suppressWarnings(as.numeric(values))
    expect_identical(got$t$d, number)
    whole <- !is.na(number) & number == trunc(number) &
      abs(number) <= .Machine$integer.max
    expect_identical(got$t$i, ifelse(whole, suppressWarnings(as.integer(number)),
                                     NA_integer_))
    expect_identical(got$t$l, as.logical(c("T", NA, "F", NA, "TRUE", NA, NA)))
    expect_identical(got$u$dt, as.Date(c("2014-08-18", NA, NA, "2014-08-19",
                                         "2014-08-20", NA, NA)))
    p <- w[[1]]$problems
    if (is.null(expected)) expected <- p
    expect_identical(p, expected, label = describe_setting(setting))
  }
  # In document order: record by record, and column by column within one.
  expect_identical(expected$value[1:5], c("n/a", "n/a", "yes", "x", "x"))
  expect_identical(expected$row[1:5], c(2L, 2L, 2L, 4L, 4L))
  expect_identical(expected$value[10:12], c("soon", "x", "y"))
  expect_identical(nrow(expected), 12L)
  expect_match(conditionMessage(w[[1]]), "^12 cells do not fit.*the first 5")
  # The chunked reader warns once at the end, with the same places.
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  rows <- list()
  w <- NULL
  withCallingHandlers(
    withr_options(list(quarnex.test_part_bytes = 64),
                  read_xml_tables_chunked(path, function(table, x, pos) {
                    rows[[table]] <<- rbind(rows[[table]], x)
                  }, chunk_rows = 2, types = types, type_errors = "na")),
    quarnex_warning_problems = function(e) {
      w <<- c(w, list(e))
      invokeRestart("muffleWarning")
    })
  expect_length(w, 1)
  expect_identical(w[[1]]$problems[order(w[[1]]$problems$table), ],
                   expected[order(expected$table), ], ignore_attr = TRUE)
  expect_identical(rows$t$d, got$t$d)
  expect_error(process_xml(text, types = types, type_errors = "skip"),
               class = "quarnex_error_argument")
})

test_that("several files report the cells that do not fit by the rows of the tables read", {
  paths <- c(tempfile(fileext = ".xml"), tempfile(fileext = ".xml"))
  on.exit(unlink(paths))
  writeLines("<d><r><x>1</x></r><r><x>q</x></r></d>", paths[1])
  writeLines("<d><r><x>zz</x></r><r><x>4</x></r></d>", paths[2])
  w <- NULL
  got <- withCallingHandlers(
    read_xml_tables(paths, id = "file", types = list(r = c(x = "int")),
                    type_errors = "na"),
    quarnex_warning_problems = function(e) {
      w <<- e
      invokeRestart("muffleWarning")
    })
  expect_identical(got$r$x, c(1L, NA, NA, 4L))
  expect_identical(w$problems, data.frame(table = "r", column = "x",
                                          row = 2:3, value = c("q", "zz")))
})
