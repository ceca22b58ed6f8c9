#' Read an XML table dump from a file
#'
#' Reads the dump as raw bytes in windows of bounded size and flattens it as
#' [process_xml()] does, batch of records by batch of records, on several
#' threads. Neither the whole text nor its parsed tree is ever held, so the
#' memory a read takes follows the size of its tables, not that of the file,
#' and files beyond R's 2^31 - 1 byte string limit work.
#'
#' The text is taken in the encoding its XML declaration names: UTF-8 (also
#' when there is no declaration), ISO-8859-1 (latin1), windows-1252 or
#' US-ASCII; a UTF-16 text is found by its byte-order mark, which wins over
#' any declaration. The text is converted to UTF-8 as it is read, and every
#' string of the result that is not plain ASCII is marked as UTF-8, so it
#' prints right in any locale: a character reference such as `&#233;` and a
#' literal é in a latin1 dump give the same string.
#'
#' @param file A path, or a connection. A path may name a plain file, a
#'   file compressed with gzip, bzip2 or xz (detected from its content), or a
#'   `.zip` archive; a pipe or a device (`"/dev/stdin"`) is read once, as
#'   plain text. A connection that is not open is opened in binary mode
#'   and closed again; an open one is read from where it stands and left
#'   open.
#'
#'   Or several paths: the files are read one after the other, on the
#'   same threads and into the same tables, and the result is what one
#'   document holding all their records, in file order, under one root
#'   would give.
#'   Each table holds the rows of every file that has it, in file order;
#'   tables and columns come in order of first appearance across the files;
#'   a cell of a column that a file lacks holds what `missing` says; factor
#'   levels come in order of first appearance; and `"guess"` guesses a
#'   column over the values of every file. A failure in any file fails the
#'   call, with the file named in the message and the condition's class
#'   kept; a row that a column's type cannot read is named by its number
#'   within its file. Several connections are refused: read each alone.
#' @param entry For a `.zip` archive, the name of the entry to read. By
#'   default the archive's only XML entry (or its only entry) is read. With
#'   several files, it names the entry of every archive among them.
#' @param window_bytes The number of bytes read at a time; a read with
#'   `col_select` reads half as many, as it keeps few of them.
#' @param threads The number of threads to use, the calling one included: a
#'   whole number of at least 1 (at most 256 are used). By default the option
#'   `quarnex.threads`, or when that is unset the cores up to 8, at most 2
#'   under `R CMD check` and never more than `OMP_THREAD_LIMIT` (see
#'   [quarnex_threads()]); a small file takes fewer. The result does not
#'   depend on it.
#' @param progress Whether to show a progress bar (from the cli package)
#'   while the file is read: the bytes read, the rate and, for a plain file,
#'   the share done and the time left; then a last status while the R values
#'   are made. A read shorter than `getOption("cli.progress_show_after")` (2
#'   seconds) shows nothing. By default, [show_progress()]: a bar in an
#'   interactive session, but not while knitting, unless
#'   `options(quarnex.progress = FALSE)`.
#' @param tables `NULL` to read every table, or the names of the tables to
#'   read, in the order the result should have them. `""` names the table of
#'   the text and character data straight under the root. The other tables'
#'   cells are read past, and never stored.
#' @param missing What a cell its record leaves out holds: `"fill"`, 0 in an
#'   integer column and `""` in a character one, or `"na"`, `NA`. A cell that
#'   is present, even empty, is read as usual either way. In a column that
#'   `types` makes numeric or logical a cell left out is `NA` either way; in
#'   a factor it is the level `""` under `"fill"`.
#' @param id `NULL`, or the name of a column to put first in every table,
#'   holding each row's file as `file` gives it (for one path too). A table
#'   that already has a column of that name is an error. `name_repair`
#'   takes it for one of the table's columns.
#' @param chunk_size Deprecated: the old name of `window_bytes`, which
#'   works still, with a warning of class `"quarnex_warning_deprecated"`.
#' @inheritParams process_xml
#'
#' @details
#' Cells, attributes and line ends are read as [process_xml()] reads them,
#' and what a read cannot put in a cell is reported in the same warning
#' (see [process_xml()]); with several files, a row there is named by its
#' number within its file, and text straight inside the root makes its
#' own rows in each file.
#'
#' @return The named list of data frames that [process_xml()] returns, of
#'   the tables named in `tables` when it is given (tibbles under
#'   `options(quarnex.tibble = TRUE)`). With several files, `tables` names
#'   tables that at least one of them holds.
#'
#' @section Errors:
#' Every error is a condition of class `"quarnex_error"` and of a class that
#' says what went wrong:
#'
#' - `"quarnex_error_file"`: a file that does not exist, is a directory or
#'   cannot be read; a URL given as `file` (the message says to pass
#'   `url()` of it, or to download it); a connection that cannot be opened
#'   or read; a compressed file that is truncated or damaged, as R's reader
#'   finds it, or a gzip file whose text ends short of the size its trailer
#'   records (then also `"quarnex_error_parse"`, as the text ends early).
#'   With several files, every one is checked before the first is read.
#' - `"quarnex_error_parse"`: a malformed document, as in [process_xml()],
#'   with the file named first: `"file 'x.xml': expected > at line 3,
#'   column 5 (byte offset 40)"`. For a text converted to UTF-8 the line
#'   and column are those of the file, and the byte offset is in the
#'   converted text. A text and a file holding the same bytes are refused
#'   alike.
#' - `"quarnex_error_argument"`: an argument that is not as described
#'   (`character(0)` as `file` among them), or an option `quarnex.threads`
#'   that is not a whole number of at least 1.
#' - `"quarnex_error_zip"`: an archive without a suitable entry.
#' - `"quarnex_error_text"`: a file holding a zero byte, which XML text
#'   cannot contain.
#' - `"quarnex_error_encoding"`: a declared encoding that cannot be
#'   converted, or bytes the encoding does not allow.
#' - `"quarnex_error_table"`: a table in `tables` that the dump does not
#'   hold (or, with several files, that none of them holds), naming the
#'   tables it holds.
#' - `"quarnex_error_type"`: a cell that its column's type cannot read.
#' - `"quarnex_error_id"`: an `id` that a table's column already has.
#' - `"quarnex_error_limit"`: a table with more rows than a data frame
#'   holds, or more distinct values than the engine counts.
#' - `"quarnex_error_memory"`: the engine's own memory ran out.
#' - `"quarnex_error_names"`, `"quarnex_error_package"`: as in
#'   [process_xml()], names that `name_repair` refuses, and tibbles asked
#'   for without the tibble package.
#'
#' An error found in the package's C++ code keeps, after those, the classes
#' it had before: the C++ exception's type (`"rapidxml::parse_error"`,
#' `"std::invalid_argument"`, ...) and `"C++Error"`.
#'
#' @seealso [list_xml_tables()] to see the tables of a dump before reading
#'   it.
#' @export
#' @examples
#' path <- system.file("extdata", "sample.xml", package = "quarnex")
#' tables <- read_xml_tables(path)
#' names(tables)
#' tables$site
#'
#' # Some tables only, and NA where a record leaves a field out.
#' read_xml_tables(path, tables = c("reading", "site"), missing = "na")
#'
#' # Compressed files are read the same way.
#' gz <- tempfile(fileext = ".xml.gz")
#' con <- gzfile(gz, "w")
#' writeLines(readLines(path), con)
#' close(con)
#' identical(read_xml_tables(gz), tables)
#'
#' # Numbers as numbers, and the types that read the next dumps alike.
#' typed <- read_xml_tables(path, types = "guess")
#' str(typed$reading)
#' xml_types_of(typed)
#'
#' # Several dumps as one, with each row's file.
#' read_xml_tables(c(path, gz), tables = "site", id = "file")$site
#'
#' # Tibbles, from every read while the option is set.
#' if (requireNamespace("tibble", quietly = TRUE)) {
#'   old <- options(quarnex.tibble = TRUE)
#'   print(read_xml_tables(path)$reading)
#'   options(old)
#' }
read_xml_tables <- function(file, entry = NULL, window_bytes = 8 * 1024^2,
                            threads = NULL, progress = show_progress(),
                            tables = NULL, missing = c("fill", "na"),
                            types = "character", id = NULL,
                            attributes = FALSE, n_max = Inf,
                            col_select = NULL, na = c("", "NA"),
                            na_text = FALSE, type_errors = c("error", "na"),
                            name_repair = "minimal", chunk_size = NULL) {
  call <- sys.call()
  if (!is.null(chunk_size)) {
    window_bytes <- renamed_chunk_size(chunk_size, !missing(window_bytes),
                                       call)
  }
  check_tables(tables, call)
  check_missing(missing, call)
  if (!identical(attributes, FALSE)) {
    check_flag(attributes, "attributes", call)
  }
  check_n_max(n_max, call)
  check_col_select(col_select, call)
  # The default types need no setting, nor the calls that tell so.
  setting <- if (!(missing(types) && missing(na) && missing(na_text) &&
                   missing(type_errors))) {
    types_setting(types, enc2utf8, call, na, na_text, type_errors)
  }
  choices <- list(n_max = n_max_option(n_max, tables),
                  col_select = col_select_option(col_select))
  # The defaults cost a small file's read nothing.
  shaped <- !(missing(name_repair) || identical(name_repair, "minimal")) ||
    !is.null(getOption("quarnex.tibble"))
  if (shaped) {
    check_name_repair(name_repair, call)
    tibbles <- want_tibbles(call)
  }
  shape <- function(out) {
    if (shaped) shape_tables(out, name_repair, tibbles, call) else out
  }
  if (!is.null(id) || length(file) > 1L) {
    return(read_files(file, id, entry, window_bytes, threads, progress,
                      tables, missing[1] == "na", types, setting, call,
                      attributes, n_max, col_select, choices, shape))
  }
  engine <- engine_setting(setting)
  read <- read_dump(file, entry, window_bytes, threads, progress,
                    tables = if (!is.null(tables)) enc2utf8(tables),
                    missing_na = missing[1] == "na", listing = FALSE,
                    call = call,
                    typed = if (!is.null(engine)) typed_options(engine, call),
                    attributes = attributes, choices = choices)
  out <- read$tables
  unread <- read$unread
  problems <- read$problems
  bounded <- !is.null(choices$n_max)
  known <- known_setting(setting, col_select, bounded)
  if (is.null(tables)) {
    out <- order_selected(out, col_select, bounded, call)
    warn_unknown_types(known, out, names(out), call)
    out <- shape(drop_skipped(out, setting))
    warn_unread(unread, call)
    warn_problems(problems, call)
    return(out)
  }
  present <- read$present
  lacking <- tables[is.na(match(enc2utf8(tables), present))]
  empty <- no_rows_tables(lacking, n_max)
  lacking <- setdiff(lacking, empty)
  if (length(lacking)) {
    abort(lacking_tables(lacking, present,
                         paste("not in", describe_source(file)), "its"),
          "quarnex_error_table", call)
  }
  out <- out[match(enc2utf8(tables), names(out))]
  if (length(empty)) {
    at <- match(empty, tables)
    out[at] <- list(empty_table())
    names(out)[at] <- enc2utf8(empty)
  }
  out <- order_selected(out, col_select, bounded, call)
  warn_unknown_types(known, out, present, call)
  out <- shape(drop_skipped(out, setting))
  warn_unread(unread, call)
  warn_problems(problems, call)
  out
}
