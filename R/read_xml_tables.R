#' Read an XML table dump from a file
#'
#' Reads the dump as raw bytes in windows of bounded size and flattens it as
#' [process_xml()] does, batch of records by batch of records, on several
#' threads. Neither the whole text nor its parsed tree is ever held, so the
#' memory a read takes follows the size of its tables, not that of the file,
#' and files beyond R's 2^31 - 1 byte string limit work.
#'
#' @param file A path, or a connection. A path may name a plain file, a
#'   file compressed with gzip, bzip2 or xz (detected from its content), or a
#'   `.zip` archive. A connection that is not open is opened in binary mode
#'   and closed again; an open one is read from where it stands and left
#'   open.
#' @param entry For a `.zip` archive, the name of the entry to read. By
#'   default the archive's only XML entry (or its only entry) is read.
#' @param chunk_size The number of bytes read at a time.
#' @param threads The number of threads to use, the calling one included: a
#'   whole number of at least 1 (at most 256 are used). By default the option
#'   `quarnex.threads`, or when that is unset half the cores, at most 2 under
#'   `R CMD check` and never more than `OMP_THREAD_LIMIT`. The result does
#'   not depend on it.
#'
#' @return The named list of data frames that [process_xml()] returns.
#'
#' @section Errors:
#' A file that does not exist fails with a condition of class
#' `"quarnex_error_file"`; an archive without a suitable entry with
#' `"quarnex_error_zip"`; a file holding a zero byte, which XML text cannot
#' contain, with `"quarnex_error_text"`. All of them also have the class
#' `"quarnex_error"`. A malformed document fails as in [process_xml()].
#'
#' @export
#' @examples
#' path <- system.file("extdata", "sample.xml", package = "quarnex")
#' tables <- read_xml_tables(path)
#' names(tables)
#' tables$site
#'
#' # Compressed files are read the same way.
#' gz <- tempfile(fileext = ".xml.gz")
#' writeLines(readLines(path), gzfile(gz))
#' identical(read_xml_tables(gz), tables)
read_xml_tables <- function(file, entry = NULL, chunk_size = 8 * 1024^2,
                            threads = NULL) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1 ||
      is.na(chunk_size) || chunk_size < 1 ||
      chunk_size > .Machine$integer.max) {
    abort("`chunk_size` must be a number of bytes between 1 and 2147483647")
  }
  check_threads(threads)
  if (!is.null(entry) &&
      (!is.character(entry) || length(entry) != 1 || is.na(entry))) {
    abort("`entry` must be the name of an archive entry (a single string)")
  }

  if (inherits(file, "connection")) {
    if (!is.null(entry)) {
      abort("`entry` applies only to a .zip archive given by its path")
    }
    con <- file
    if (!isOpen(con)) {
      open(con, "rb")
      on.exit(close(con))
    }
  } else {
    if (!is.character(file) || length(file) != 1 || is.na(file)) {
      abort("`file` must be a path (a single string) or a connection")
    }
    con <- open_dump(file, entry)
    on.exit(close(con))
  }
  read_windows(con, as.integer(chunk_size), file, threads)
}

open_dump <- function(file, entry, call = sys.call(-1)) {
  path <- path.expand(file)
  if (!file.exists(path)) {
    abort(sprintf("file '%s' does not exist", file), "quarnex_error_file",
          call)
  }
  if (dir.exists(path)) {
    abort(sprintf("'%s' is a directory, not a file", file),
          "quarnex_error_file", call)
  }
  if (is_zip(path)) {
    return(unz(path, zip_entry(path, file, entry, call), open = "rb"))
  }
  if (!is.null(entry)) {
    abort(sprintf("`entry` applies only to a .zip archive, and '%s' is none",
                  file), "quarnex_error_zip", call)
  }
  # gzfile() reads plain files as well as gzip, bzip2 and xz ones.
  gzfile(path, open = "rb")
}

is_zip <- function(path) {
  magic <- readBin(path, "raw", n = 4L)
  length(magic) == 4L &&
    identical(magic[1:2], charToRaw("PK")) &&
    (identical(magic[3:4], as.raw(c(3, 4))) ||
       identical(magic[3:4], as.raw(c(5, 6))))
}

zip_entry <- function(path, file, entry, call) {
  entries <- utils::unzip(path, list = TRUE)$Name
  entries <- entries[!grepl("/$", entries)]
  listing <- if (length(entries)) {
    paste0("'", entries, "'", collapse = ", ")
  } else {
    "none"
  }
  if (!is.null(entry)) {
    if (!entry %in% entries) {
      abort(sprintf("archive '%s' has no entry '%s'; its entries: %s",
                    file, entry, listing), "quarnex_error_zip", call)
    }
    return(entry)
  }
  xml <- entries[grepl("\\.xml$", entries, ignore.case = TRUE)]
  if (length(xml) == 1L) {
    return(xml)
  }
  if (length(xml) == 0L && length(entries) == 1L) {
    return(entries)
  }
  abort(sprintf(
    "archive '%s' holds %s; name the one to read with `entry` (entries: %s)",
    file, if (length(xml)) "several XML entries" else "no XML entry",
    listing
  ), "quarnex_error_zip", call)
}

# The engine asks for the file's bytes a window at a time and keeps only the
# records it has not parsed yet. A zero byte, which XML text cannot hold, is
# reported by the engine through `zero_byte()`.
read_windows <- function(con, chunk_size, file, threads, call = sys.call(-1)) {
  read <- function() readBin(con, "raw", n = chunk_size)
  zero_byte <- function(at) {
    abort(sprintf(
      "%s holds a zero byte at byte offset %.0f, which XML text cannot contain",
      describe_source(file), at
    ), "quarnex_error_text", call)
  }
  .Call(quarnex_read_xml, read, zero_byte, threads)
}

describe_source <- function(file) {
  if (inherits(file, "connection")) {
    sprintf("connection '%s'", summary(file)$description)
  } else {
    sprintf("file '%s'", file)
  }
}
