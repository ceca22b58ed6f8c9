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
  expect_identical(class(e), cpp_error("argument", "Rcpp::index_out_of_bounds"))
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

test_that("a missing length is an error naming its row", {
  for (i in 1:2) {
    x <- runs(1:2, 1L, 0L, replace(c(1L, 1L), i, NA))
    e <- error_of(expand_tkey(x))
    expect_identical(class(e), cpp_error("argument", "std::invalid_argument"))
    expect_identical(conditionMessage(e), sprintf("row %d: length is NA", i))
    # The published entry point fails with R's error for a negative vector
    # length, as its allocation of NA rows raises it.
    e <- error_of(.Call("quarnex_expand_tkey", x, PACKAGE = "quarnex"))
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
    expect_identical(class(e), cpp_error("argument", case[[2]]))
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
  expect_identical(class(e), cpp_error("argument", "Rcpp::not_compatible"))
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

test_that("any number of threads gives the same rows, however the shares fall", {
  # Empty runs first, last and between, an NA offset, and the largest
  # periods: with 1 to 20 threads and more, share boundaries fall inside
  # runs, between them and on the empty ones.
  x <- runs(c(1L, NA, 3:8), c(5L, 5L, NA, 6L, 6L, 7L, 7L, 7L),
            c(0L, NA, 5L, -3L, 2147483640L, 0L, NA, 9L),
            c(0L, 3L, 1L, 0L, 6L, 7L, 2L, 0L))
  expected <- periods(
    rep.int(x$key_id, x$length), rep.int(x$phase_id, x$length),
    rep.int(x$period_offset, x$length) + sequence(x$length)
  )
  for (threads in unique(test_threads(c(1:20, 64L, 256L)))) {
    expect_identical(with_threads(threads, expand_tkey(x)), expected,
                     label = sprintf("%d threads", threads))
  }
  # Without the test option: a million rows, past the real threshold.
  big <- runs(1:1e5, 1L, 0L, 10L)
  single <- expand_tkey(big)
  old <- options(quarnex.threads = test_threads(4L))
  on.exit(options(old))
  expect_identical(expand_tkey(big), single)
})

test_that("thread settings that are no count fail, after the table's own errors", {
  x <- runs(1:2, 1L, 0L, c(1L, 2L))
  bad <- list(
    list(quarnex.threads = 0), list(quarnex.threads = 1.5),
    list(quarnex.threads = "2"), list(quarnex.threads = NA_integer_),
    list(quarnex.threads = 1:2), list(quarnex.threads = TRUE),
    list(quarnex.test_expand_min_rows = 0)
  )
  for (setting in bad) {
    old <- options(setting)
    e <- error_of(expand_tkey(x))
    negative <- error_of(expand_tkey(runs(1:2, 1L, 0L, c(1L, -1L))))
    missing <- error_of(expand_tkey(runs(1:2, 1L, 0L, c(1L, NA))))
    options(old)
    label <- names(setting)
    expect_identical(class(e), cpp_error("argument", "std::invalid_argument"),
                     label = label)
    expect_match(conditionMessage(e), paste0(
      "^option ", names(setting), " must be a whole number of at least 1$"
    ), label = label)
    expect_match(conditionMessage(negative), "row 2: length is negative")
    expect_match(conditionMessage(missing), "row 2: length is NA")
  }
  # Counts beyond any machine's are taken as the most there can be.
  expect_identical(with_threads(1e6, expand_tkey(x)), expand_tkey(x))
  old <- options(quarnex.threads = 8, quarnex.test_expand_min_rows = 1e300)
  on.exit(options(old))
  expect_identical(expand_tkey(x), periods(c(1, 2, 2), 1, c(1, 1, 2)))
})

test_that("threads the system refuses leave their shares to the calling thread", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if_light()
  # A thread's stack is as large as the stack limit: with 1 GB of stack and
  # 2.5 GB of address space R starts, but at most two of the seven workers
  # can, and the other shares are filled by the calling thread.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(quarnex)",
    "x <- data.frame(key_id = 1:80, phase_id = 2L, period_offset = 0:79, length = 0:79 %% 7L)",
    "options(quarnex.threads = 8, quarnex.test_expand_min_rows = 1)",
    "y <- expand_tkey(x)",
    "options(quarnex.threads = 1)",
    "cat(identical(y, expand_tkey(x)), '\\n')"
  ), script)
  command <- sprintf("ulimit -s 1000000 && ulimit -v 2600000 && exec %s --vanilla %s",
                     shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(script))
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(command)),
                                  stdout = TRUE, stderr = TRUE, env = env))
  expect_identical(trimws(out), "TRUE")
})

test_that("an interrupt while workers fill ends the call as R's interrupt", {
  skip_on_cran()
  skip_on_os("windows")
  # R may take the signal before the call begins, and often does, so it is
  # sent a few times; when the call takes it, the calling thread is past
  # its first million rows with the worker still at its own share, which it
  # must leave before it is joined. (test-interrupts.R times the answer.)
  x <- runs(1:1000, 1L, 0L, 2400L)
  for (attempt in 1:4) {
    seen <- with_threads(2, tryCatch({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      expand_tkey(x)
      "finished"
    }, interrupt = function(e) "interrupt"))
    expect_identical(seen, "interrupt")
  }
  expect_identical(with_threads(2, expand_tkey(runs(1:2, 3L, 0L, 1L))),
                   periods(1:2, 3, 1))
})
