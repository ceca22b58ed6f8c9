# Inputs from fuzzing (fuzz/), read as the harness reads them (its header
# comment has the details). The first byte picks one to three pieces, each cut
# between pieces takes two more bytes, and an odd byte %/% 3 adds six bytes
# that repeat a part of the text up to 64 KiB. Zero bytes of the text are
# dropped first.
fuzz_pieces <- function(bytes) {
  byte <- function(i) if (i <= length(bytes)) as.integer(bytes[i]) else 0L
  two_bytes <- function(i) byte(i) * 256L + byte(i + 1L)
  # The bytes after offset `from`, up to offset `to`.
  span <- function(x, from, to) x[seq_len(to - from) + from]
  n <- if (length(bytes) > 0) byte(1) %% 3L + 1L else 1L
  repeats <- length(bytes) > 0 && byte(1) %/% 3L %% 2L == 1L
  header <- min(length(bytes), 2L * n - 1L + if (repeats) 6L else 0L)
  text <- span(bytes, header, length(bytes))
  text <- text[text != as.raw(0)]
  if (repeats) {
    ends <- sort(c(two_bytes(2L * n + 2L), two_bytes(2L * n + 4L)) %%
                   (length(text) + 1L))
    part <- span(text, ends[1], ends[2])
    rest <- length(text) - length(part)
    times <- if (length(part) > 0 && rest < 65536) {
      min(two_bytes(2L * n), (65536 - rest) %/% length(part))
    } else {
      0
    }
    text <- c(span(text, 0, ends[1]), rep(part, times),
              span(text, ends[2], length(text)))
  }
  cuts <- vapply(seq_len(n - 1L), function(k) {
    two_bytes(2L * k) %% (length(text) + 1L)
  }, 0)
  cuts <- sort(c(0, cuts, length(text)))
  vapply(seq_len(n), function(k) rawToChar(span(text, cuts[k], cuts[k + 1L])), "")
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

flatten <- function(x) tryCatch(process_xml(x), error = function(e) e)
files <- list.files(test_path("fixtures", "fuzz"), full.names = TRUE)

test_that("the fuzzing inputs are there", {
  expect_true(length(files) > 0)
})

for (file in files) {
  test_that(paste("fuzzing input", basename(file), "gives tables or a C++Error"), {
    pieces <- fuzz_pieces(readBin(file, "raw", file.size(file)))
    # However the text is cut into pieces and batches, and on however many
    # threads, it reads as the whole of it does in one batch.
    whole <- with_engine(list(threads = 1, batch = 2^30),
                         flatten(paste0(pieces, collapse = "")))
    for (setting in c(list(NULL), engine_settings)) {
      out <- if (is.null(setting)) flatten(pieces) else
        with_engine(setting, flatten(pieces))
      label <- if (is.null(setting)) "default" else describe_setting(setting)
      if (inherits(out, "error")) {
        expect_s3_class(out, "C++Error")
        expect_identical(class(whole), class(out), label = label)
        expect_identical(conditionMessage(whole), conditionMessage(out),
                         label = label)
      } else {
        expect_tables(out)
        expect_identical(out, whole, label = label)
      }
    }
  })
}

test_that("R works as before after the fuzzing inputs", {
  gc()
  expect_identical(process_xml(dump("<t><v>1</v></t>")), list(t = frame(v = "1")))
})
