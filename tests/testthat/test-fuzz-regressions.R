# Inputs from fuzzing (fuzz/), read as the harness reads them (its header
# comment has the details). The first byte's low seven bits pick one to three
# pieces, and when divided by 3 are odd, add six bytes that repeat a part of
# the text up to 64 KiB. Its top bit adds three bytes, right after it: the
# threads (byte %% 4 + 1), which when byte %/% 4 is odd also sends the text to
# the streaming reader in windows of the third byte's size (0 for one
# window), when byte %/% 8 is odd lets the repeats go on to 256 KiB, and when
# byte %/% 16 is odd too keeps the text's zero bytes for the streaming reader,
# and when it is 128 or more gives the types the text is read with too
# (byte %/% 32 %% 4 picks one); then the batch size (1 to 255 bytes, 0 for
# the engine's own). Both sizes
# are raised to a 1024th of the text where that is more. Each cut between
# pieces takes two more bytes. Zero bytes of the text are dropped first,
# unless kept. The settings are NULL where the input leaves them to the
# engine; `text` is the whole text, as raw bytes.
fuzz_input <- function(bytes) {
  byte <- function(i) if (i <= length(bytes)) as.integer(bytes[i]) else 0L
  two_bytes <- function(i) byte(i) * 256L + byte(i + 1L)
  # The bytes after offset `from`, up to offset `to`.
  span <- function(x, from, to) x[seq_len(to - from) + from]
  low <- byte(1) %% 128L
  chosen <- byte(1) >= 128L
  n <- low %% 3L + 1L
  repeats <- low %/% 3L %% 2L == 1L
  # Offsets, from 0, of the first cut's bytes and of the repeat's.
  cuts_at <- if (chosen) 4L else 1L
  repeat_at <- cuts_at + 2L * (n - 1L)
  header <- min(length(bytes), repeat_at + if (repeats) 6L else 0L)
  most <- if (chosen && byte(2) %/% 8L %% 2L == 1L) 4 * 65536 else 65536
  streams <- chosen && byte(2) %/% 4L %% 2L == 1L
  text <- span(bytes, header, length(bytes))
  if (!(streams && byte(2) %/% 16L %% 2L == 1L)) text <- text[text != as.raw(0)]
  if (repeats) {
    ends <- sort(c(two_bytes(repeat_at + 3L), two_bytes(repeat_at + 5L)) %%
                   (length(text) + 1L))
    part <- span(text, ends[1], ends[2])
    rest <- length(text) - length(part)
    times <- if (length(part) > 0 && rest < most) {
      min(two_bytes(repeat_at + 1L), (most - rest) %/% length(part))
    } else {
      0
    }
    text <- c(span(text, 0, ends[1]), rep(part, times),
              span(text, ends[2], length(text)))
  }
  cuts <- vapply(seq_len(n - 1L), function(k) {
    two_bytes(cuts_at + 2L * k - 1L) %% (length(text) + 1L)
  }, 0)
  cuts <- sort(c(0, cuts, length(text)))
  pieces <- if (!streams) {
    vapply(seq_len(n), function(k) rawToChar(span(text, cuts[k], cuts[k + 1L])),
           "")
  }
  settings <- setting(NULL, NULL)
  if (chosen) {
    if (byte(2) >= 128L) {
      settings$types <- c("guess", "factor", "integer", "logical")[
        byte(2) %/% 32L %% 4L + 1L]
    }
    settings$threads <- test_threads(byte(2) %% 4L + 1L)
    if (byte(3) > 0) settings$batch_bytes <- byte(3)
    if (streams) {
      settings$window_bytes <- if (byte(4) > 0) byte(4) else 65536L
    }
  }
  list(text = text, pieces = pieces,
       settings = at_least(settings, length(text)))
}

# Batches and windows of at least a 1024th of the text, as in the harness.
at_least <- function(run, size) {
  least <- (size + 1023L) %/% 1024L
  for (k in c("batch_bytes", "window_bytes")) {
    if (!is.null(run[[k]])) run[[k]] <- max(run[[k]], least)
  }
  run
}

# A named list of data frames with one row count per frame, whose columns
# are integer exactly when their name ends in "_id", and hold no NA.
expect_tables <- function(out) {
  expect_type(out, "list")
  expect_false(anyDuplicated(names(out)) > 0 || anyNA(names(out)))
  expect_identical(length(names(out)), length(out))
  for (t in out) {
    expect_s3_class(t, "data.frame")
    expect_identical(.row_names_info(t, type = 0L), c(NA_integer_, -nrow(t)))
    want <- c("character", "integer")[grepl("_id$", names(t)) + 1L]
    expect_identical(unname(vapply(t, typeof, "")), want)
    expect_false(anyNA(unlist(t)))
  }
}

# `window_bytes` NULL: the pieces go to process_xml(); else the text is read
# by read_xml_tables() in windows of that size.
setting <- function(threads, batch_bytes, window_bytes = NULL) {
  list(threads = threads, batch_bytes = batch_bytes,
       window_bytes = window_bytes)
}
# A typed input is read with its types under every setting.
flatten <- function(input, settings) {
  old <- options(quarnex.threads = settings$threads,
                 quarnex.test_batch_bytes = settings$batch_bytes,
                 quarnex.test_threaded_batches = 1,
                 quarnex.test_merge_values = 1)
  on.exit(options(old))
  types <- if (is.null(input$settings$types)) "character" else
    input$settings$types
  # The report of what the read could not put in a cell goes with the
  # tables, to be compared with them.
  tryCatch({
    got <- with_unread(if (is.null(settings$window_bytes)) {
      process_xml(input$pieces, types = types)
    } else {
      con <- rawConnection(input$text)
      on.exit(close(con), add = TRUE)
      read_xml_tables(con, window_bytes = settings$window_bytes, types = types)
    })
    structure(got$value, unread = got$unread)
  }, error = function(e) e)
}
# Besides the input's own settings: every record a batch of its own, on one
# thread and on several, batches of a few records, and windows of a few bytes
# and of one.
runs <- list(setting(1L, 1L), setting(2L, 1L), setting(4L, 1L),
             setting(4L, 64L), setting(2L, 1L, 7L), setting(4L, 64L, 1L))
files <- list.files(test_path("fixtures", "fuzz"), full.names = TRUE)

test_that("the fuzzing inputs are there", {
  expect_true(length(files) > 0)
})

# The outcomes of a text with a zero byte, which only the streaming reader
# is given: the first zero byte is the error, whatever else the text holds.
expect_zero_byte <- function(input, runs, zero) {
  for (run in Filter(function(run) !is.null(run$window_bytes), runs)) {
    out <- flatten(input, run)
    expect_s3_class(out, "quarnex_error_text")
    expect_match(conditionMessage(out),
                 sprintf("zero byte at byte offset %d,", zero - 1L),
                 fixed = TRUE)
  }
}

# The outcomes of the other texts: those of the whole text on one thread in
# one batch.
expect_as_whole <- function(input, runs) {
  if (is.null(input$pieces)) input$pieces <- rawToChar(input$text)
  whole <- flatten(list(pieces = rawToChar(input$text),
                        settings = input$settings), setting(1L, NULL))
  if (inherits(whole, "error")) {
    if (!inherits(whole, "quarnex_error_type")) {
      expect_s3_class(whole, "C++Error")
    }
  } else if (is.null(input$settings$types)) {
    expect_tables(whole)
  }
  # A file's text must be UTF-8, and its strings are marked so.
  utf8 <- validUTF8(rawToChar(input$text))
  if (!inherits(whole, "error")) {
    marked <- structure(marked_utf8(whole), unread = attr(whole, "unread"))
  }
  for (run in runs) {
    out <- flatten(input, run)
    how <- paste("threads", format(run$threads), "batch bytes",
                 format(run$batch_bytes), "window bytes",
                 format(run$window_bytes))
    if (!is.null(run$window_bytes)) {
      if (!utf8) {
        expect_s3_class(out, "quarnex_error_encoding")
        next
      }
      if (!inherits(whole, "error")) {
        expect_identical(out, marked, info = how)
        next
      }
    }
    if (inherits(whole, "error")) {
      expect_identical(class(out), class(whole), info = how)
      # A read from a connection names it before the parser's words.
      named <- if (!is.null(run$window_bytes) &&
                   inherits(whole, "quarnex_error_parse")) {
        "connection 'input$text': "
      }
      expect_identical(conditionMessage(out),
                       paste0(named, conditionMessage(whole)), info = how)
    } else {
      expect_identical(out, whole, info = how)
    }
  }
}

for (file in files) {
  test_that(paste("fuzzing input", basename(file),
                  "reads as the whole text does in one batch"), {
    input <- fuzz_input(readBin(file, "raw", file.size(file)))
    all_runs <- unique(c(list(input$settings),
                         lapply(runs, at_least, length(input$text))))
    zero <- match(as.raw(0), input$text)
    if (is.na(zero)) {
      expect_as_whole(input, all_runs)
    } else {
      expect_zero_byte(input, all_runs, zero)
    }
  })
}

test_that("R works as before after the fuzzing inputs", {
  gc()
  expect_identical(process_xml(dump("<t><v>1</v></t>")), list(t = frame(v = "1")))
})
