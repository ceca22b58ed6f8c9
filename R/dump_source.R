# The source of a dump: `con`, the connection to read it from, or NULL for
# a plain file the engine reads itself (`plain`, its path); whether this
# call opened `con` (and must close it); the number of bytes it holds where
# that is known beforehand (a plain file, or an entry of a .zip archive);
# and `head`, its first bytes, read already for a plain file.
open_source <- function(file, entry, call) {
  check_entry(entry, call)
  if (inherits(file, "connection")) {
    if (!is.null(entry)) {
      abort("`entry` applies only to a .zip archive given by its path",
            call = call)
    }
    opened <- !isOpen(file)
    if (opened) open_connection(file, call)
    return(list(con = file, close = opened, size = NA_real_))
  }
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    abort(if (is.character(file) && !length(file)) {
      "`file` is character(0): give the path of a dump, or several paths"
    } else {
      "`file` must be a path (a single string) or a connection"
    }, call = call)
  }
  open_dump(file, entry, call)
}

# R says why a connection cannot be opened in a warning, and then fails
# with "cannot open the connection"; the error gives both, and the source.
open_connection <- function(con, call) {
  why <- NULL
  withCallingHandlers(
    tryCatch(open(con, "rb"), error = function(e) {
      abort(sprintf("%s cannot be opened: %s", describe_source(con),
                    paste(c(why, conditionMessage(e)), collapse = ": ")),
            "quarnex_error_file", call)
    }),
    warning = function(w) {
      why <<- c(why, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
}

# Why the file at `path` (`file` as given) cannot be read, or NULL.
# With `once`, a pipe or a device cannot be read either: `once` says why.
unreadable_file <- function(file, path = path.expand(file), once = NULL) {
  if (grepl("^(https?|ftps?|file)://", file, ignore.case = TRUE)) {
    return(sprintf(paste(
      "'%s' is a URL, not a file: read it with url(\"%s\") as `file`,",
      "or download it first"), file, file))
  }
  if (!file.exists(path)) {
    return(sprintf("file '%s' does not exist", file))
  }
  if (dir.exists(path)) {
    return(sprintf("'%s' is a directory, not a file", file))
  }
  if (file.access(path, 4L) != 0L) {
    return(sprintf("file '%s' cannot be read: permission denied", file))
  }
  if (!is.null(once) && names_stream(path)) {
    return(sprintf("'%s' is a pipe or a device, whose bytes can be read only once: %s",
                   file, once))
  }
  NULL
}

# Whether the (expanded) path names a pipe or a device: the engine asks the
# system of the path, without opening it.
names_stream <- function(path) {
  is.character(.Call(quarnex_file_head, engine_path(path), 0L))
}

check_entry <- function(entry, call) {
  if (!is.null(entry) &&
      (!is.character(entry) || length(entry) != 1 || is.na(entry))) {
    abort("`entry` must be the name of an archive entry (a single string)",
          call = call)
  }
}

# The head of a file is read once, and tells a .zip archive and the
# compressed kinds from a plain file: each opening of a file through R's
# connections costs tens of microseconds, as much as a small dump's text.
open_dump <- function(file, entry, call) {
  path <- path.expand(file)
  # A head read means a file that is there; the checks say what is wrong
  # with one that cannot be read.
  head <- .Call(quarnex_file_head, engine_path(path), head_bytes)
  # A pipe's bytes come once: it is read through one connection, as plain
  # text, its size unknown.
  if (is.character(head)) {
    return(list(con = file(path, open = "rb", raw = TRUE), close = TRUE,
                size = NA_real_))
  }
  if (is.null(head)) {
    why <- unreadable_file(file, path)
    if (!is.null(why)) abort(why, "quarnex_error_file", call)
    head <- readBin(path, "raw", n = head_bytes)
  }
  kind <- head_kind(head)
  if (kind == "zip") {
    entries <- utils::unzip(path, list = TRUE)
    name <- zip_entry(path, file, entry, entries$Name, call)
    return(list(con = unz(path, name, open = "rb"), close = TRUE,
                size = as.numeric(entries$Length[match(name, entries$Name)])))
  }
  if (!is.null(entry)) {
    abort(sprintf("`entry` applies only to a .zip archive, and '%s' is none",
                  file), "quarnex_error_zip", call)
  }
  # gzfile() reads gzip, bzip2 and xz files, and plain ones too, but those
  # twice as fast through file(); only a plain file's size says how much
  # text there is to read.
  if (kind == "compressed") {
    return(list(con = gzfile(path, open = "rb"), close = TRUE,
                size = NA_real_, compressed = path,
                gzip = head[1] == as.raw(0x1f),
                bzip2 = head[1] == as.raw(0x42)))
  }
  # The engine opens the file itself, and takes its size, except for a path
  # marked as in an encoding other than the native one, outside Windows:
  # the system's calls know only the native one.
  if (.Platform$OS.type == "windows" || identical(Encoding(path), "unknown")) {
    return(list(con = NULL, close = FALSE, size = NA_real_, plain = path,
                head = head))
  }
  list(con = file(path, open = "rb"), close = TRUE, size = file.size(path))
}

# A path as the engine takes it: in UTF-8 on Windows, where it opens the
# file by its UTF-16 name, and elsewhere in the native encoding.
engine_path <- function(path) {
  if (.Platform$OS.type == "windows") enc2utf8(normalizePath(path)) else
    enc2native(path)
}

# The first bytes of a text, which say what it is and its encoding. The
# engine reads a file's for a tenth of what opening one of R's connections
# costs; R reads them where the engine cannot, and gives its own error where
# R cannot either.
head_bytes <- 1024L

# "zip" for a .zip archive, "compressed" for a file in gzip, bzip2 or xz,
# else "plain", by the first bytes. (A raw vector reads as zero past its
# end, hence the lengths.)
head_kind <- function(head) {
  n <- length(head)
  b <- as.integer(head[1:6])
  if (n >= 4L && b[1] == 0x50L && b[2] == 0x4bL &&
      ((b[3] == 3L && b[4] == 4L) || (b[3] == 5L && b[4] == 6L))) {
    return("zip")
  }
  if ((n >= 2L && b[1] == 0x1fL && b[2] == 0x8bL) ||
      (n >= 3L && b[1] == 0x42L && b[2] == 0x5aL && b[3] == 0x68L) ||
      (n >= 6L && b[1] == 0xfdL && b[2] == 0x37L && b[3] == 0x7aL &&
         b[4] == 0x58L && b[5] == 0x5aL && b[6] == 0L)) {
    return("compressed")
  }
  "plain"
}

zip_entry <- function(path, file, entry, entries, call) {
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

describe_source <- function(file) {
  if (inherits(file, "connection")) {
    sprintf("connection '%s'", summary(file)$description)
  } else {
    sprintf("file '%s'", file)
  }
}

# ---- encodings -------------------------------------------------------------

# The encodings a dump's text is converted from, by the names R's iconv
# knows them by (compared without regard to case), under the name the
# engine knows each by. UTF-16 is found by its byte-order mark.
encoding_names <- list(
  "UTF-8" = c("UTF-8", "UTF8"),
  "ISO-8859-1" = c("ISO-8859-1", "ISO8859-1", "ISO_8859-1", "ISO_8859-1:1987",
                   "LATIN1", "LATIN-1", "L1", "IBM819", "CP819", "ISO-IR-100",
                   "CSISOLATIN1", "8859_1", "ISO88591"),
  "windows-1252" = c("WINDOWS-1252", "CP1252", "MS-ANSI", "WINDOWS1252"),
  "US-ASCII" = c("US-ASCII", "ASCII", "ANSI_X3.4-1968", "ANSI_X3.4-1986",
                 "ISO646-US", "ISO_646.IRV:1991", "US", "IBM367", "CP367",
                 "CSASCII", "ISO-IR-6", "646"),
  "UTF-16" = c("UTF-16", "UTF16", "UTF-16LE", "UTF-16BE", "UTF16LE", "UTF16BE")
)

# The encoding the first bytes of a text say it is in: its byte-order mark,
# which wins, else the encoding of its XML declaration, else UTF-8. Returns
# the engine's name for it and how many bytes of byte-order mark to take off.
sniff_encoding <- function(head, file, call) {
  n <- length(head)
  b <- as.integer(head[1:3])
  # A UTF-8 byte-order mark stays: the parser skips it as it always has.
  if (n >= 3L && b[1] == 0xefL && b[2] == 0xbbL && b[3] == 0xbfL) {
    return(list(name = "UTF-8", bom = 0))
  }
  if (n >= 2L && b[1] == 0xffL && b[2] == 0xfeL) {
    return(list(name = "UTF-16LE", bom = 2))
  }
  if (n >= 2L && b[1] == 0xfeL && b[2] == 0xffL) {
    return(list(name = "UTF-16BE", bom = 2))
  }
  declared <- declared_encoding(head)
  # Most dumps declare UTF-8, by this name: looked for first.
  if (is.null(declared) || identical(declared, "UTF-8")) {
    return(list(name = "UTF-8", bom = 0))
  }
  key <- toupper(declared)
  for (name in names(encoding_names)) {
    if (key %in% encoding_names[[name]]) {
      if (name == "UTF-16") {
        abort(sprintf(paste(
          "%s declares the encoding '%s' but has no byte-order mark, and",
          "reads as 8-bit text"), describe_source(file), declared),
          "quarnex_error_encoding", call)
      }
      return(list(name = name, bom = 0))
    }
  }
  known <- tryCatch(!is.na(suppressWarnings(iconv("a", declared, "UTF-8"))),
                    error = function(e) FALSE)
  abort(sprintf(paste0(
    "%s declares the encoding '%s', which quarnex %s; it reads UTF-8, ",
    "ISO-8859-1 (latin1), windows-1252, US-ASCII and UTF-16"),
    describe_source(file), declared,
    if (known) "cannot convert" else "does not know"),
    "quarnex_error_encoding", call)
}

# The encoding named by an XML declaration at the very start, or NULL: the
# value of the first `encoding` pseudo-attribute before the first ">", read
# in the bytes before any zero byte (the engine reads it byte by byte, for a
# hundredth of what a regular expression costs).
declared_encoding <- function(head) {
  .Call(quarnex_declared_encoding, head)
}

# ---- progress ----------------------------------------------------------------

#' Whether reads show a progress bar
#'
#' The default of `progress` in [read_xml_tables()], [list_xml_tables()],
#' [read_xml_tables_chunked()] and [write_xml_tables()]: `TRUE` in an
#' interactive session, but not while a document is knitted, and never
#' once `options(quarnex.progress = FALSE)` is set. Whatever it gives, a
#' read shorter than `getOption("cli.progress_show_after")` (2 seconds)
#' draws no bar.
#'
#' @return `TRUE` or `FALSE`.
#' @export
#' @examples
#' # FALSE where examples run unattended; TRUE at an interactive prompt.
#' show_progress()
#'
#' # No bar in any session, for every read that does not ask for one.
#' old <- options(quarnex.progress = FALSE)
#' show_progress()
#' options(old)
show_progress <- function() {
  # interactive() first: a script's loop over small files asks no option.
  interactive() && isTRUE(getOption("quarnex.progress", TRUE)) &&
    is.null(getOption("knitr.in.progress"))
}

check_flag <- function(x, name, call) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort(sprintf("`%s` must be TRUE or FALSE", name), call = call)
  }
}

# A cli progress bar in the caller's frame, closed when the caller returns
# however it returns, and the function the engine calls on this thread with
# the bytes read so far, and once more when it makes the R values.
progress_bar <- function(source, size, .envir = parent.frame()) {
  # The formats are templates, evaluated in the caller's frame: the name of
  # the source goes in as text, its braces doubled.
  what <- if (inherits(source, "connection")) {
    summary(source)$description
  } else {
    basename(source)
  }
  what <- gsub("([{}])", "\\1\\1", what)
  known <- is.finite(size)
  # The status comes first: on a narrow terminal the end of the line is
  # what is cut off, and by the time there is a status, the time left is
  # of no use.
  format <- if (known) {
    paste("{cli::pb_spin} Reading", what, "{cli::pb_status}{cli::pb_bar}",
          "{cli::pb_percent} | {cli::pb_current_bytes} of",
          "{cli::pb_total_bytes} | {cli::pb_rate_bytes} | ETA {cli::pb_eta}")
  } else {
    paste("{cli::pb_spin} Reading", what, "{cli::pb_status}|",
          "{cli::pb_current_bytes} | {cli::pb_rate_bytes} |",
          "{cli::pb_elapsed}")
  }
  bar <- cli::cli_progress_bar(
    format = format, total = if (known) size else NA,
    # The engine reports every byte once it starts making the R values, and
    # polls on while it merges: cli must not close the bar when the count
    # reaches the total, or the next update finds no bar and fails. The bar
    # closes when the caller returns.
    auto_terminate = FALSE,
    format_done = paste("{cli::col_green(cli::symbol$tick)} Read", what,
                        "| {cli::pb_current_bytes} in {cli::pb_elapsed}"),
    clear = FALSE, .envir = .envir
  )
  function(bytes, making) {
    if (making) {
      cli::cli_progress_update(set = bytes, status = "(making the R values) ",
                               id = bar, .envir = .envir)
    } else {
      cli::cli_progress_update(set = bytes, id = bar, .envir = .envir)
    }
  }
}

# ---- reading -----------------------------------------------------------------

check_chunk_size <- function(chunk_size, call) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1 ||
      is.na(chunk_size) || chunk_size < 1 ||
      chunk_size > .Machine$integer.max) {
    abort("`window_bytes` must be a number of bytes between 1 and 2147483647",
          call = call)
  }
}

# Reads the dump through the engine, which asks for the text a window at a
# time and keeps only the records it has not parsed yet. Errors in the text
# that R code words (a zero byte, bytes its encoding does not allow) are
# raised through `on_error()`. The result is the engine's named list: the
# `tables` (and, of chosen tables, every table `present`), or a `listing`
# (and its `seed`), with what the read could not put in a cell (`unread`)
# and the cells that did not fit their types (`problems`).
read_dump <- function(file, entry, chunk_size, threads, progress, tables,
                      missing_na, listing, call, typed = NULL, parts = NULL,
                      attributes = FALSE, choices = NULL) {
  check_chunk_size(chunk_size, call)
  check_threads(threads, call)
  check_flag(progress, "progress", call)
  dump <- dump_fields(file, entry, as.integer(chunk_size), call)
  if (!is.null(dump$con)) on.exit(close(dump$con), add = TRUE)
  bar <- if (progress) progress_bar(file, dump$bytes())
  fields <- dump$fields
  options <- c(list(
    threads = threads, tables = tables, na = missing_na, listing = listing,
    progress = bar, attributes = attributes
  ), fields, typed, parts, choices)
  if (is.null(dump$watch)) {
    return(.Call(quarnex_read_xml, fields$read, fields$on_error, options))
  }
  withCallingHandlers(
    .Call(quarnex_read_xml, fields$read, fields$on_error, options),
    error = function(e) {
      dump$watch(e)
      if (inherits(e, "quarnex_error_parse") && !is.null(dump$cut_short)) {
        truncated <- truncated_error(e, dump$cut_short, file, call)
        if (!identical(truncated, e)) stop(truncated)
      }
    },
    warning = dump$watch
  )
}

# What the engine reads a dump by: the function that gives its next window
# and the one that words the errors of its text, its encoding, the bytes
# before its text (a byte-order mark), its path where the engine reads the
# file itself, its size and the window's; `con`, the connection to close
# once it is read, and `bytes()`, the file's size for the progress bar
# (asked only for a bar: file.size() costs a small file's read a tenth of
# its time).
dump_fields <- function(file, entry, chunk_size, call) {
  source <- open_source(file, entry, call)
  con <- source$con
  compressed <- !is.null(source$compressed)
  # A connection this call opened is closed by the caller once it is read;
  # until it is handed over, an error here closes it.
  handed <- FALSE
  if (source$close) on.exit(if (!handed) close(con))
  # R reports a compressed file that is cut short or damaged by a warning
  # ("invalid or incomplete compressed data", or lzma's code) and then an
  # error naming nothing, and any connection that fails by an error naming
  # nothing: `watch` is the calling handler, set around every read of this
  # source, that makes them an error naming the source. It is set once
  # around the engine's whole read, where each window would pay for it.
  reading <- FALSE
  watch <- function(e) {
    if (!reading || (!compressed && !inherits(e, "error"))) return()
    reading <<- FALSE
    abort(if (compressed) {
      sprintf("file '%s' is truncated or damaged (R's reader says: %s)",
              file, conditionMessage(e))
    } else {
      sprintf("%s cannot be read: %s", describe_source(file),
              conditionMessage(e))
    }, "quarnex_error_file", call)
  }
  # The first bytes say the encoding; from a connection, they are then the
  # first window.
  head <- if (is.null(con)) source$head else {
    reading <- TRUE
    withCallingHandlers(readBin(con, "raw", n = head_bytes), error = watch,
                        warning = watch)
  }
  reading <- FALSE
  encoding <- sniff_encoding(head, file, call)
  if (encoding$bom > 0) head <- head[-seq_len(encoding$bom)]
  # Windows start small and grow, so that a small text costs no window
  # of the full size.
  window <- 65536
  given <- length(head) + encoding$bom
  ended <- FALSE
  read <- function() {
    if (length(head)) {
      out <- head
      head <<- raw()
      return(out)
    }
    n <- min(chunk_size, window)
    window <<- 2 * window
    reading <<- TRUE
    out <- readBin(con, "raw", n = n)
    reading <<- FALSE
    given <<- given + length(out)
    if (!length(out)) {
      ended <<- TRUE
      # R's reader gives a bzip2 file cut inside its first block as no text
      # at all, and says nothing: read as it comes, that is an empty dump.
      # An empty stream takes 14 bytes.
      bytes <- if (given == 0 && isTRUE(source$bzip2)) {
        file.size(source$compressed)
      }
      if (isTRUE(bytes > 14)) {
        abort(sprintf(paste(
          "file '%s' is truncated or damaged: its %.0f bytes of bzip2 hold",
          "no whole block of text"), file, bytes), "quarnex_error_file", call)
      }
    }
    out
  }
  converted <- encoding$name != "UTF-8"
  on_error <- function(what, at) {
    if (what == "zero byte") {
      abort(sprintf(
        "%s holds a zero byte at byte offset %.0f%s, which XML text cannot contain",
        describe_source(file), at,
        if (converted) " of the text converted to UTF-8" else ""
      ), "quarnex_error_text", call)
    }
    abort(sprintf(
      "%s is not valid %s: the bytes at byte offset %.0f are not a character in it",
      describe_source(file), encoding$name, at
    ), "quarnex_error_encoding", call)
  }
  # A plain file is read by the engine itself, ahead of its scan on a
  # thread of its own; R's connections are read on the calling thread.
  path <- source$plain
  handed <- TRUE
  list(
    fields = list(read = read, on_error = on_error, encoding = encoding$name,
                  start = encoding$bom,
                  path = if (!is.null(path)) engine_path(path),
                  size = source$size, window = chunk_size,
                  name = function() describe_source(file)),
    con = if (source$close) con,
    bytes = function() if (is.null(path)) source$size else file.size(path),
    watch = if (!is.null(con)) watch,
    # Whether the text, once all of it was read, ended short: a gzip
    # file's last four bytes are the size of its text (modulo 2^32).
    cut_short = if (isTRUE(source$gzip)) function() {
      if (ended) gzip_cut_short(source$compressed, given)
    }
  )
}

# Whether a gzip file's text, `given` bytes, falls short of the size its
# trailer records. A file of several gzip members records only its last
# one's size, so this says no more than that the file looks truncated.
gzip_cut_short <- function(path, given) {
  size <- file.size(path)
  if (is.na(size) || size < 18) return(FALSE)
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, size - 4)
  trailer <- as.numeric(readBin(con, "integer", size = 4, endian = "little"))
  if (!length(trailer)) return(FALSE)
  if (trailer < 0) trailer <- trailer + 2^32
  trailer != given %% 2^32
}

# A parse error at the end of a gzip file whose text fell short: the file
# was cut, and the error says so, with the parser's words after.
truncated_error <- function(e, cut_short, file, call) {
  if (!isTRUE(cut_short())) return(e)
  message <- conditionMessage(e)
  named <- paste0(describe_source(file), ": ")
  if (startsWith(message, named)) {
    message <- substring(message, nchar(named) + 1L)
  }
  e$message <- sprintf(paste(
    "file '%s' looks truncated: its text ends short of the size its gzip",
    "trailer records (%s)"), file, message)
  e$call <- call
  class(e) <- c("quarnex_error_file", class(e))
  e
}

