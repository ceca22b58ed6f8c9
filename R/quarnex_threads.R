#' The number of threads quarnex uses
#'
#' [process_xml()], [read_xml_tables()] and [expand_tkey()] share out their
#' work among threads, the calling one included. The count is the option
#' `quarnex.threads` when it is set; otherwise half the cores the process
#' may run on (as [parallel::detectCores()] counts them, fewer when the
#' process is bound to some of them), at most 2 under `R CMD check`
#' (`_R_CHECK_LIMIT_CORES_`), and never more than `OMP_THREAD_LIMIT`. A
#' result never depends on the count; only the time a call takes does.
#'
#' @return The number of threads a call would use now, a whole number of at
#'   least 1 (at most 256).
#'
#' @section Errors:
#' An option `quarnex.threads` that is not a whole number of at least 1
#' fails, here and in every call that reads it, with a condition of class
#' `"quarnex_error_argument"` (and `"quarnex_error"`), followed by the
#' classes it had before, `"std::invalid_argument"` and `"C++Error"`.
#'
#' @export
#' @examples
#' quarnex_threads()
#'
#' old <- options(quarnex.threads = 1)
#' quarnex_threads()
#' options(quarnex.threads = 3)
#' quarnex_threads()
#' options(old)
#' quarnex_threads()
quarnex_threads <- function() {
  .Call(quarnex_thread_count)
}
