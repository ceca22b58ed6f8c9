#' List the tables of an XML table dump
#'
#' Reads the dump as [read_xml_tables()] does, but makes no cell value: it
#' gives what each table would hold. It takes little memory beyond its
#' windows of text and the names it lists.
#'
#' @inheritParams read_xml_tables
#'
#' @return A data frame with one row per table, in the order in which the
#'   tables first appear: `table`, the table's name; `rows`, its number of
#'   rows (integer); and `columns`, a list of character vectors, the names of
#'   its columns exactly as [read_xml_tables()] returns them (`"index2"` for
#'   `"index"`, repeats included). For several files, the tables of all of
#'   them, with their rows summed and their columns as [read_xml_tables()]
#'   of the same files gives them (without an `id` column).
#'
#' @section Errors:
#' As for [read_xml_tables()]: a dump that cannot be read, or is malformed,
#' fails here too, with the same classes (`"quarnex_error"` and
#' `"quarnex_error_file"`, `"quarnex_error_parse"` and so on).
#'
#' @export
#' @examples
#' path <- system.file("extdata", "sample.xml", package = "quarnex")
#' list_xml_tables(path)
#' list_xml_tables(path)$columns[[1]]
#' list_xml_tables(c(path, path))
list_xml_tables <- function(file, entry = NULL, window_bytes = 8 * 1024^2,
                            threads = NULL, progress = show_progress(),
                            chunk_size = NULL) {
  if (!is.null(chunk_size)) {
    window_bytes <- renamed_chunk_size(chunk_size, !missing(window_bytes),
                                       sys.call())
  }
  if (length(file) > 1L) {
    return(list_files(file, entry, window_bytes, threads, progress,
                      sys.call()))
  }
  read_dump(file, entry, window_bytes, threads, progress, tables = NULL,
            missing_na = FALSE, listing = TRUE, call = sys.call())
}
