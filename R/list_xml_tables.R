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
#'   of the same files gives them (without an `id` column). With
#'   `attributes = TRUE`, the columns include the attributes of records.
#'
#'   Of what a read cannot put in a cell (see [process_xml()]), the listing
#'   reports the elements after the root element and, unless `attributes =
#'   TRUE`, the attributes of records: the two that shape the tables.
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
                            attributes = FALSE, chunk_size = NULL) {
  call <- sys.call()
  if (!is.null(chunk_size)) {
    window_bytes <- renamed_chunk_size(chunk_size, !missing(window_bytes),
                                       call)
  }
  if (!identical(attributes, FALSE)) {
    check_flag(attributes, "attributes", call)
  }
  if (length(file) > 1L) {
    return(list_files(file, entry, window_bytes, threads, progress, call,
                      attributes))
  }
  out <- read_dump(file, entry, window_bytes, threads, progress, tables = NULL,
                   missing_na = FALSE, listing = TRUE, call = call,
                   attributes = attributes)
  warn_unread(out$unread, call)
  out$listing
}
