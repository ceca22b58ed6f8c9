#' Flatten an XML table dump into data frames
#'
#' Each child of the root element is a row of the table named after that
#' child; each of its children is a cell, in the column named after it,
#' holding the element's text.
#'
#' A cell's text is its runs of text and its character data (`<![CDATA[
#' ... ]]>`) joined in document order: comments and processing instructions
#' inside it are skipped, and a run of white space alone adds nothing. An
#' element inside a cell adds nothing either. Text straight inside a record,
#' beside its fields, is a cell of the column with the empty name, and text
#' straight inside the root a row of the table with the empty name, one for
#' each run of text that no element parts. As XML reads a text, every CR LF
#' and every lone CR is a line feed (`&#13;` writes a CR that stays one).
#'
#' With `attributes = TRUE`, the attributes of each record are cells too,
#' before its elements, each in the column named after the attribute. An
#' attribute and an element of the same name are two columns of that name,
#' the attribute's first, each holding its own values. As XML normalises
#' attribute values, each tab and line feed written in one is a space.
#'
#' The text is read as UTF-8. A string marked latin1, or in a native
#' encoding other than UTF-8, is converted to UTF-8 first, and the strings
#' of the result are then marked UTF-8.
#'
#' The text is read batch of records by batch of records, on as many threads
#' as [quarnex_threads()] gives (the option `quarnex.threads`); only the
#' batches being parsed are ever held as a tree. The result is the same
#' whatever the number of threads.
#'
#' @param x The XML text as a character vector, in one piece or in several.
#'   The pieces are joined with nothing between them, so a document may be
#'   split anywhere, even inside a tag. Other atomic vectors are converted
#'   with [as.character()].
#'
#' @param types The columns' types: `"character"` (the default) for integer
#'   `_id` columns and text in the others, `"guess"` for the types
#'   `type.convert()` gives, another single
#'   type for every column whose name does not end in `"_id"`, or a list of
#'   types per table and column; see [xml_types()]. `.id` in the list gives
#'   the type of every `"_id"` column not named otherwise.
#'
#' @param na The texts read as missing, compared whole and byte for byte
#'   (nothing is trimmed), as readr's `na`: in typed columns (guessed, and
#'   of an explicit type), and, with `na_text = TRUE`, in text columns too.
#'   A guessed column is `type.convert(column, na.strings = na, as.is =
#'   TRUE)` of its character read, so with the default a guessed column
#'   that stays text holds `NA` for `""`. A blank cell (white space only)
#'   is `NA` in a numeric, logical or date column whatever `na` holds. In
#'   an explicit type, a text outside `na` is read as any other, so `"NA"`
#'   is not a number once `na` leaves it out. The default result (`types =
#'   "character"`, `na_text = FALSE`) does not depend on `na`.
#' @param na_text Whether text columns (type `"character"`, the default)
#'   read the texts of `na` as `NA` too. A cell that a record leaves out
#'   follows `missing`, not `na`: under `"fill"` it stays `""` in a text
#'   column even with `na_text = TRUE`; under `"na"` it is `NA`.
#' @param type_errors What a cell that does not fit its column's explicit
#'   type does: `"error"` (the default) fails the read at the first such
#'   cell, with an error of class `"quarnex_error_type"`; `"na"` makes it
#'   `NA` and, once the result is made, raises one warning of class
#'   `"quarnex_warning_problems"` (and `"quarnex_warning"`) that gives their
#'   count and the first 5 places, and whose element `problems` is a data
#'   frame (`table`, `column`, `row`, `value`) of the first 1000 in document
#'   order.
#'
#' @param attributes Whether the attributes of records are read as cells
#'   (see Details). By default they are not, and are reported.
#' @param name_repair What to do with the column names of each table:
#'   `"minimal"` (the default) keeps them as described under Value, repeats
#'   and empty names included; `"unique"` makes them unique and not empty,
#'   `"universal"` also syntactic, and `"check_unique"` fails where they are
#'   not unique, each by the rules of [vctrs::vec_as_names()] (which also
#'   takes `"unique_quiet"` and `"universal_quiet"`); or a function (or a
#'   formula) that takes a table's names and returns them repaired. A name
#'   changed by `"unique"` or `"universal"` is told in a message, as in
#'   readr, that names the table. The names of the list, which are the
#'   tables' names in the dump, are never repaired; `types` and `tables`
#'   name tables and columns as the dump does.
#'
#' @param n_max The most rows to read of each table: `Inf` (the default)
#'   for all of them, a single whole number for every table, or whole
#'   numbers named by tables for those tables (the others keep every row).
#'   Each table keeps its first rows in document order, and the read stops
#'   after the first record after which every table asked for has its
#'   rows: the tables of `tables` when it is given, else those named in
#'   `n_max`, else every table met so far. This is a quick look: with a
#'   single number and no `tables`, a table whose first record comes after
#'   that point is not in the result, and nothing after it is read, not
#'   even its errors. `"guess"` guesses over the rows kept, the columns are
#'   those those rows hold, and `types` and `col_select` are not warned of
#'   for what the rows read lack. `n_max = 0` reads no record: a table
#'   asked for with 0 rows is not looked for, and comes with no rows and no
#'   columns unless the read met it. Several files count as one dump, and
#'   the files after the stop are not opened.
#'
#' @param col_select The columns to keep: `NULL` (the default) for all, a
#'   character vector for every table (each keeps those of the names it
#'   has), or a list of character vectors named by tables (the tables it
#'   does not name keep every column). The names are the result's
#'   (`"index2"` for a field called `index`), the columns come in the order
#'   given, and an `id` column stays first. The cells of the other columns
#'   are never stored, so their memory is never paid. A name that no table
#'   read holds gives a warning of class `"quarnex_warning_column"`; a type
#'   named for a column left out is passed over. [list_xml_tables()] lists
#'   what the dump holds, whatever would be chosen.
#'
#' @return A named list with one data frame per table, in the order in which
#'   the tables first appear. By default, a column whose name ends in `"_id"`
#'   is an integer vector, read as C's `atoi()` reads a number (values beyond
#'   the 32-bit range saturate at +/-2147483647); every other column is
#'   character; and a cell that a row does not fill holds `0` or `""`, never
#'   `NA` (which holds only for the default `types`). A column named
#'   `"index"` is returned as `"index2"`. Column names are kept exactly as in
#'   the document, repeats included, unless `name_repair` says otherwise.
#'
#'   With `options(quarnex.tibble = TRUE)` every table is a tibble (which
#'   needs the tibble package); by default each is a plain data frame.
#'
#' @section Errors:
#' Every error is a condition of class `"quarnex_error"`, so that
#' `tryCatch(quarnex_error = ...)` takes them all, and of a class that says
#' what went wrong:
#'
#' - `"quarnex_error_parse"`: a malformed document. The message gives the
#'   parser's reason and the line, column and byte offset where it stopped
#'   (a CR LF, or a lone CR, ends a line), as in `"expected > at line 3,
#'   column 5 (byte offset 40)"`. A closing tag that does not name the
#'   element it closes is malformed, and so are a character reference to a
#'   code point that XML does not allow (a surrogate, `&#0;` and the other
#'   control characters but tab, line feed and CR, U+FFFE, U+FFFF, or one
#'   past U+10FFFF) and an `&` that starts no reference. So is a document
#'   nested more than 5000 elements deep, which is refused before parsing.
#' - `"quarnex_error_argument"`: an `x` that is no text (`NULL`, a list, a
#'   function), a single string without `<` that names an existing file
#'   (the message points to [read_xml_tables()]), `types` that are not as
#'   [xml_types()] describes them, a `name_repair` that is none of those
#'   above, or an option `quarnex.threads` that is not a whole number of at
#'   least 1 (or `quarnex.tibble` that is not `TRUE` or `FALSE`).
#' - `"quarnex_error_type"`: a cell that its column's type cannot read (see
#'   [xml_types()]).
#' - `"quarnex_error_names"`: names that `name_repair = "check_unique"`
#'   finds repeated or empty, or a `name_repair` function that fails or
#'   returns a name too many or too few; the message names the table, and
#'   vctrs' classes follow.
#' - `"quarnex_error_package"`: `options(quarnex.tibble = TRUE)` where the
#'   tibble package is not installed.
#' - `"quarnex_error_limit"`: a table with more rows, or a document with
#'   more distinct values or longer names, than R's vectors hold.
#' - `"quarnex_error_memory"`: the engine's own memory ran out (R's running
#'   out is R's own error).
#'
#' An error found in the package's C++ code keeps, after those two, the
#' classes it had before them: the C++ exception's type
#' (`"rapidxml::parse_error"`, `"Rcpp::not_compatible"`,
#' `"std::invalid_argument"`, `"std::length_error"`) and `"C++Error"`, so
#' that handlers written for those still take it. The package's published
#' entry point, `.Call("quarnex_process_xml", x, PACKAGE = "quarnex")`,
#' gives those classes alone, as Rcpp makes them.
#'
#' @section What a read cannot put in a cell:
#' Some of what a dump holds has no place in the tables, and is reported,
#' once the result is made, by one warning of class
#' `"quarnex_warning_unread"` (and `"quarnex_warning"`). Its message gives,
#' for each kind met, how many there were and where the first stood (its
#' table, column and row), and its element `unread` holds the same as a data
#' frame. The kinds:
#'
#' - `_id` cells that `atoi()` does not read whole: text after the number
#'   (`"550e8400-e29b-..."` reads as 550), no number at all (`"A-17"` reads
#'   as 0), or a number out of R's integer range (which saturates). The
#'   values stay those; `types = list(.id = "character")` keeps the text. An
#'   empty or blank cell, which reads as 0, is not reported.
#' - cells with elements inside, which add nothing to their text;
#' - cells given again in a record, whose later value is kept;
#' - elements after the root element, which are not read;
#' - references to entities the reader does not expand (any but `&amp;`,
#'   `&lt;`, `&gt;`, `&quot;` and `&apos;`, such as one a DOCTYPE declares),
#'   which stay in the text as written;
#' - attributes of records, when `attributes = FALSE`.
#'
#' A dump with none of these warns nothing. The cells of tables that a read
#' leaves out are not looked at.
#'
#' @seealso [read_xml_tables()] to read a dump from a file, which never holds
#'   its whole text.
#' @export
#' @examples
#' dump <- '<dump>
#'   <city><city_id>1</city_id><name>Lyon</name></city>
#'   <road><road_id>7</road_id><city_id>1</city_id></road>
#'   <city><city_id>2</city_id><name>Nantes &amp; Loire</name></city>
#' </dump>'
#' process_xml(dump)
#' str(process_xml(dump, types = "factor")$city)
#'
#' # "index" comes back as "index2", beside a real "index2", and the text
#' # beside the fields makes a column with no name. Names that dplyr and
#' # tibble take:
#' odd <- "<d><t><index>1</index><index2>2</index2>note</t></d>"
#' names(process_xml(odd)$t)
#' names(process_xml(odd, name_repair = "unique")$t)
#'
#' # Records that keep their cells as attributes.
#' process_xml("<rows><row id='1' name='Lyon'/><row id='2'/></rows>",
#'             attributes = TRUE)
process_xml <- function(x, types = "character", attributes = FALSE,
                        n_max = Inf, col_select = NULL, na = c("", "NA"),
                        na_text = FALSE, type_errors = c("error", "na"),
                        name_repair = "minimal") {
  # A path is easily given where the text is meant; no text without a '<'
  # holds a table, so such a string that names a file is taken for a path.
  # R warns of a path too long to be one, which is then no file either.
  if (.Call(quarnex_may_name_file, x) && suppressWarnings(file.exists(x))) {
    abort(sprintf(paste(
      "`x` is the text of a dump, and '%s' names a file: to read a dump from",
      "a file, use read_xml_tables()"), x))
  }
  # The defaults first, as they stand: a small text's read notices even the
  # call of the types' check, and a clean dump has no report to take off.
  # An argument left out is its default, which costs no comparison; the
  # text alone leaves every one out. The engine gives NULL, having read
  # nothing, where options(quarnex.tibble) asks for what follows.
  if (nargs() == 1L ||
      ((missing(types) || identical(types, "character")) &&
       (missing(attributes) || identical(attributes, FALSE)) &&
       (missing(n_max) || identical(n_max, Inf)) &&
       (missing(col_select) || is.null(col_select)) &&
       (missing(na_text) || identical(na_text, FALSE)) &&
       (missing(na) || identical(na, c("", "NA"))) &&
       (missing(type_errors) ||
          identical(type_errors, c("error", "na"))) &&
       (missing(name_repair) || identical(name_repair, "minimal")))) {
    out <- .Call(quarnex_read_text, x, NULL)
    if (!is.null(out)) {
      if (is.null(out$unread)) return(out$tables)
      warn_unread(out$unread, sys.call())
      return(out$tables)
    }
  }
  call <- sys.call()
  check_flag(attributes, "attributes", call)
  check_n_max(n_max, call)
  check_col_select(col_select, call)
  check_name_repair(name_repair, call)
  tibbles <- want_tibbles(call)
  setting <- types_setting(types, enc2native, call, na, na_text,
                           type_errors)
  engine <- engine_setting(setting)
  options <- if (!is.null(engine)) typed_options(engine, call)
  bounds <- n_max_option(n_max, NULL)
  read <- .Call(quarnex_read_text, x,
                c(options, list(attributes = attributes, n_max = bounds,
                                col_select = col_select_option(col_select))))
  out <- read$tables
  unread <- read$unread
  problems <- read$problems
  if (!is.null(col_select)) {
    out <- order_selected(out, col_select, !is.null(bounds), call)
  }
  if (!is.null(setting)) {
    warn_unknown_types(known_setting(setting, col_select, !is.null(bounds)),
                       out, names(out), call)
    out <- drop_skipped(out, setting)
  }
  out <- shape_tables(out, name_repair, tibbles, call)
  warn_unread(unread, call)
  warn_problems(problems, call)
  out
}
