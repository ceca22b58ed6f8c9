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
#' An `x` that R cannot make a data frame of fails with a condition of class
#' `"Rcpp::not_compatible"` (and `"C++Error"`). A missing column, or one that
#' cannot be taken as integers, fails with a `"C++Error"` condition. So does a negative `length`, a row whose last
#' period would exceed 2147483646, or lengths that add up to more rows than a
#' data frame can hold. An `NA` `length` fails with R's error for a negative
#' vector length.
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
