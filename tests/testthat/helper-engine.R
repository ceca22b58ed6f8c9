# The thread counts the tests ask for, at most 2 under R CMD check's limit
# on cores (_R_CHECK_LIMIT_CORES_, which --as-cran sets), as CRAN's policy
# allows no more at once; the engine itself honours the limit only in its
# default.
test_threads <- function(n) {
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(limit) && limit != "false") pmin(n, 2L) else n
}

# The engine reads a text batch of records by batch of records, on several
# threads, and must give what one reading of the whole text gives. The
# tests run their documents under settings that make small documents span
# many batches: a batch ends at the first record boundary past
# `quarnex.test_batch_bytes` bytes, so 1 makes every record a batch of its
# own, and records straddle the pieces of a text and the windows of a file.
# `quarnex.test_threaded_batches` = 1 starts a thread for every batch, up
# to the count, where a text would need 8 batches for any, and
# `quarnex.test_merge_values` = 1 one for every distinct value in the merge
# of the threads' dictionaries. Once threads run, the structural scan is
# shared out to them in pieces of `quarnex.test_scan_piece_bytes`, each
# scanned from a guess of where in the markup it begins, so that pieces
# begin inside tags, comments, character data and attribute values.
engine_settings <- list(
  list(threads = 1, batch = 1, piece = 1),
  list(threads = 2, batch = 7, piece = 5),
  list(threads = test_threads(4), batch = 1, piece = 1),
  list(threads = test_threads(4), batch = 64, piece = 13),
  list(threads = 2, batch = 512, piece = 300)
)

describe_setting <- function(setting) {
  sprintf("%d threads, batches of %d bytes", setting$threads, setting$batch)
}

with_engine <- function(setting, code) {
  # Typed reads fill their columns on the threads from the first cell.
  old <- options(quarnex.threads = setting$threads,
                 quarnex.test_batch_bytes = setting$batch,
                 quarnex.test_threaded_batches = 1,
                 quarnex.test_merge_values = 1,
                 quarnex.test_typed_threaded_cells = 1,
                 quarnex.test_scan_piece_bytes = setting$piece)
  on.exit(options(old))
  force(code)
}

# The setting a seeded case uses, so that the cases of a test between them
# run under every setting.
setting_for <- function(seed) {
  engine_settings[[seed %% length(engine_settings) + 1L]]
}

# Runs `code` with options set, and puts them back.
withr_options <- function(values, code) {
  old <- options(values)
  on.exit(options(old))
  force(code)
}

# The vector heap R has in use, in MB.
used_mb <- function() gc()[2, 2]

# The error `read()` gives when R may grow its vector heap no more than
# 2 MB past its size now; R's limit is restored after.
error_at_heap_limit <- function(read) {
  limit <- mem.maxVSize()
  mem.maxVSize(gc()[2, 4] + 2)
  on.exit(mem.maxVSize(limit))
  error_of(read())
}
