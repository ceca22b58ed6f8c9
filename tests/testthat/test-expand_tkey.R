runs <- function(key_id, phase_id, period_offset, length) {
  data.frame(key_id = key_id, phase_id = phase_id,
             period_offset = period_offset, length = length)
}

periods <- function(key, phase_id, period_id) {
  data.frame(key = as.integer(key), phase_id = as.integer(phase_id),
             period_id = as.integer(period_id))
}

test_that("each run becomes one row per period, in input order", {
  out <- expand_tkey(runs(c(10L, 11L, 12L), c(4L, 4L, 3L), c(0L, 5L, 24L),
                          c(3L, 0L, 2L)))
  expect_identical(out, periods(
    c(10, 10, 10, 12, 12), c(4, 4, 4, 3, 3), c(1, 2, 3, 25, 26)
  ))
  expect_identical(.row_names_info(out, type = 0L), c(NA_integer_, -5L))
})

test_that("tables without periods give an empty table of the same shape", {
  empty <- periods(integer(), integer(), integer())
  expect_identical(expand_tkey(runs(integer(), integer(), integer(), integer())),
                   empty)
  expect_identical(expand_tkey(runs(1:3, 1L, 0L, 0L)), empty)
})

test_that("period arithmetic is plain integer arithmetic", {
  expect_identical(expand_tkey(runs(1L, 2L, -1L, 2L)), periods(1, 2, 0:1))
  expect_identical(
    expand_tkey(runs(1L, 2L, 2147483644L, 2L)),
    periods(c(1, 1), c(2, 2), c(2147483645, 2147483646))
  )
})

test_that("columns are found by exact name wherever they stand", {
  x <- data.frame(extra = "a", length = 2L, period_offset = 0L, phase_id = 5L,
                  key_id = 9L, length = 7L, check.names = FALSE)
  # When a name repeats, its first column is the one used.
  expect_identical(expand_tkey(x), periods(c(9, 9), c(5, 5), 1:2))

  e <- error_of(expand_tkey(data.frame(Key_id = 1L, phase_id = 1L,
                                       period_offset = 0L, length = 1L)))
  expect_identical(
    class(e), c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition")
  )
  expect_match(conditionMessage(e), "key_id")
})

test_that("columns of other numeric types are taken as integers", {
  out <- expand_tkey(runs(factor(c("b", "a")), TRUE, c(0, 10.7), c(2.9, 1.0)))
  # A factor gives its codes; doubles are truncated, in the count and rows.
  expect_identical(out, periods(c(2, 2, 1), c(1, 1, 1), c(1, 2, 11)))
  expect_identical(attributes(out$key), NULL)
  out <- expand_tkey(runs(as.raw(7), 1 + 0i, 0L, 1L))
  expect_identical(out, periods(7, 1, 1))
})

test_that("missing keys and phases are copied; missing offsets give missing periods", {
  out <- expand_tkey(runs(c(NA, 2L), c(1L, NA), c(0L, NA), c(2L, 2L)))
  expect_identical(out, periods(
    c(NA, NA, 2, 2), c(1, 1, NA, NA), c(1, 2, NA, NA)
  ))
})

test_that("a missing length fails with R's error for a negative vector length", {
  for (len in list(c(NA, 1L), c(1L, NA))) {
    e <- error_of(expand_tkey(runs(1:2, 1L, 0L, len)))
    expect_false(inherits(e, "C++Error"))
    expect_match(conditionMessage(e), "negative length")
  }
})

test_that("a list of columns reads like the data frame made from it", {
  x <- list(key_id = c(3L, 4L), phase_id = c(1L, 1L), period_offset = c(0L, 7L),
            length = c(1L, 2L))
  expect_identical(expand_tkey(x), expand_tkey(as.data.frame(x)))
})

test_that("tables that lack a column or cannot be read fail in column order", {
  cases <- list(
    list(data.frame(), "Rcpp::index_out_of_bounds", "key_id"),
    list(data.frame(key_id = 1L, phase_id = 1L, length = 1L),
         "Rcpp::index_out_of_bounds", "period_offset"),
    list(structure(list(1L, 1L, 1L, 1L), class = "data.frame",
                   row.names = 1L),
         "Rcpp::index_out_of_bounds", "names"),
    # The character phase_id is met before the missing period_offset.
    list(data.frame(key_id = 1L, phase_id = "a", length = 1L),
         "Rcpp::not_compatible", "character"),
    list(runs(1L, 1L, 0L, "2"), "Rcpp::not_compatible", "character")
  )
  for (case in cases) {
    e <- error_of(expand_tkey(case[[1]]))
    expect_identical(class(e), c(case[[2]], "C++Error", "error", "condition"))
    expect_match(conditionMessage(e), case[[3]])
  }
  # R's own conversion decides for arguments that are no data frame.
  expect_error(expand_tkey(environment()), class = "error")
  expect_error(expand_tkey(list(key_id = 1:2, phase_id = 1:3)), class = "error")
})

test_that("tables the expansion cannot hold are refused before anything is written", {
  cases <- list(
    list(runs(1:2, 1L, 0L, c(3L, -1L)), "row 2: length is negative \\(-1\\)"),
    list(runs(1L, 1L, 2147483640L, 7L),
         "row 1: period_offset \\+ length is 2147483647"),
    list(runs(1:2, 1L, 0L, c(2000000000L, 2000000000L)),
         "add up to 4000000000 rows"),
    # A data frame assembled by hand can have columns of unequal length.
    list(structure(list(key_id = 1:3, phase_id = 1:3, period_offset = 1:3,
                        length = 1L), class = "data.frame", row.names = 1:3),
         "same length, not 3, 3, 3 and 1")
  )
  for (case in cases) {
    e <- error_of(expand_tkey(case[[1]]))
    expect_s3_class(e, "C++Error")
    expect_match(conditionMessage(e), case[[2]])
  }
})

test_that("what R cannot make a table of fails as Rcpp's conversion does", {
  assign("as.data.frame.refused", function(x, ...) stop("no table here"),
         envir = globalenv())
  on.exit(rm("as.data.frame.refused", envir = globalenv()))
  e <- error_of(expand_tkey(structure(list(key_id = 1L), class = "refused")))
  expect_identical(
    class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition")
  )
  expect_identical(conditionMessage(e),
                   "Could not convert using R function: as.data.frame.")
})

test_that("an interrupt during the conversion of the table stays an interrupt", {
  skip_on_os("windows")
  assign("as.data.frame.slow", function(x, ...) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(2)
    data.frame()
  }, envir = globalenv())
  on.exit(rm("as.data.frame.slow", envir = globalenv()))
  seen <- tryCatch(
    expand_tkey(structure(list(1), class = "slow")),
    interrupt = function(e) "interrupt",
    error = function(e) "error"
  )
  expect_identical(seen, "interrupt")
})
