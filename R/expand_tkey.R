#' Expand a key table into one row per period
#'
#' Each row of `x` covers a run of consecutive periods: those after
#' `period_offset`, `length` of them.
#'
#' A large table's rows are written on as many threads as
#' [quarnex_threads()] gives (the option `quarnex.threads`), each thread
#' writing its own stretch of the result; a small one's on the calling
#' thread alone. The result is the same either way.
#'
#' @param x A data frame (or anything [as.data.frame()] accepts) with the
#'   columns `key_id`, `phase_id`, `period_offset` and `length`, found by
#'   name wherever they stand and taken as integers. Other columns are
#'   ignored.
#'
#' @return A data frame with the integer columns `key`, `phase_id` and
#'   `period_id`, one row for each period `period_offset + 1`, ...,
#'   `period_offset + length` of each input row, in input order. A row with
#'   `length` 0 gives no rows; an `NA` `period_offset` gives `NA` periods.
#'
#' @section Errors:
#' Errors are conditions of class `"quarnex_error"` and of a class that says
#' what went wrong. An `x` that R cannot make a data frame of, a missing
#' column, one that cannot be taken as integers, a negative `length`, or a
#' row whose last period would exceed 2147483646, or an `NA` `length`,
#' fails with `"quarnex_error_argument"`; lengths that add up to more rows than a data
#' frame can hold with `"quarnex_error_limit"`. After those, each keeps the
#' classes it had before: the C++ exception's type
#' (`"Rcpp::not_compatible"`, `"Rcpp::index_out_of_bounds"`,
#' `"std::invalid_argument"`, `"std::length_error"`) and `"C++Error"`. The
#' package's published entry point, `.Call("quarnex_expand_tkey", x,
#' PACKAGE = "quarnex")`, gives Rcpp's classes alone, and for an `NA`
#' `length` R's own error for a negative vector length.
#'
#' @export
#' @examples
#' runs <- data.frame(
#'   key_id = c(10L, 11L, 12L),
#'   phase_id = c(4L, 4L, 3L),
#'   period_offset = c(0L, 5L, 24L),
#'   length = c(3L, 0L, 2L)
#' )
#' expand_tkey(runs)
expand_tkey <- function(x) {
  .Call(quarnex_expand_keys, x)
}
