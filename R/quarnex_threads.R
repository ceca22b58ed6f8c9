#' The number of threads quarnex uses
#'
#' [process_xml()], [read_xml_tables()] and [expand_tkey()] share out their
#' work among threads, the calling one included. The count is the option
#' `quarnex.threads` when it is set; otherwise every core the process may
#' run on (as [parallel::detectCores()] counts them, fewer when the process
#' is bound to some of them), at most 2 under `R CMD check`
#' (`_R_CHECK_LIMIT_CORES_`), and never more than `OMP_THREAD_LIMIT`. A
#' result never depends on the count; only the time a call takes does.
#'
#' The count is a ceiling, not what every call starts. A call takes threads
#' only for work that gains from them, and leaves the other cores to the
#' rest of the machine:
#'
#' * a text or file of less than 1 MB is read on the calling thread alone,
#'   and a larger one takes one thread for every 256 KB of it, up to the
#'   count, so a loop over small dumps keeps one core busy;
#' * left to the default, a read takes at most 8 threads: past that, the
#'   share of the work that only the calling thread can do (cutting the
#'   text into batches, merging them, making R's strings) bounds its time,
#'   and more threads would take cores from other work without reading any
#'   faster. The option or the readers' `threads` argument can ask for more;
#' * [expand_tkey()] fills fewer than 200,000 rows on the calling thread,
#'   and a larger table takes one thread for every 50,000 rows, up to the
#'   count: its fill gains from every core.
#'
#' So on two cores a large read takes both, about twice as fast as one
#' thread, and on many cores it takes 8. To keep cores free for other work
#' during large calls, set `options(quarnex.threads = n)` (or `threads = n`
#' in the readers).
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
