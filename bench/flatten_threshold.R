# Where threads start to pay for flattening: process_xml() of texts of 2 to
# 32 batches (256 KB to 4 MB) on 2 to 8 threads against one thread, with the
# library's threshold lowered so that every text takes as many threads as
# it has batches, up to the count. The calls are paired in one R process,
# as a loop over many texts runs them: each side of a pair is repeated for
# at least 50 ms, and the figure is the median over 15 pairs of the time on
# n threads over the time on one.
#
#   Rscript bench/flatten_threshold.R      (after make install)
#
# Writes bench/results/flatten-threshold.tsv and prints the table. The
# settings threaded_batches and batches_per_thread in src/flatten.h come
# from it.

here <- local({
  file <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file)) dirname(sub("^--file=", "", file[1])) else "bench"
})
source(file.path(here, "generate.R"))

lib <- normalizePath(file.path(here, "..", "build", "lib"), mustWork = FALSE)
if (dir.exists(file.path(lib, "quarnex"))) .libPaths(c(lib, .libPaths()))
invisible(loadNamespace("quarnex"))

batch <- 128 * 1024
batches <- c(2, 3, 4, 6, 8, 12, 16, 24, 32)
threads <- c(2L, 3L, 4L, 6L, 8L)
reps <- 15L
least <- 0.05

seconds_per_call <- function(text, n) {
  start <- Sys.time()
  for (i in seq_len(n)) quarnex::process_xml(text)
  as.double(Sys.time() - start, units = "secs") / n
}

calls_for <- function(text) {
  n <- 1L
  while (seconds_per_call(text, n) * n < least) n <- 2L * n
  n
}

on_threads <- function(count, code) {
  old <- options(quarnex.threads = count, quarnex.test_threaded_batches = 1)
  on.exit(options(old))
  force(code)
}

main <- function() {
  work <- tempfile("quarnex-flatten-threshold-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  paths <- file.path(work, sprintf("dump-%g.xml", batches))
  write_dumps(paths, batches * batch, ordinary_schema())
  rows <- NULL
  for (i in seq_along(batches)) {
    text <- readChar(paths[i], file.size(paths[i]), useBytes = TRUE)
    n_one <- on_threads(1L, calls_for(text))
    n_many <- on_threads(max(threads), calls_for(text))
    one <- many <- matrix(NA_real_, reps, length(threads))
    for (r in seq_len(reps)) {
      for (k in seq_along(threads)) {
        one[r, k] <- on_threads(1L, seconds_per_call(text, n_one))
        many[r, k] <- on_threads(threads[k], seconds_per_call(text, n_many))
      }
    }
    ratio <- apply(many / one, 2, stats::median)
    rows <- rbind(rows, data.frame(
      batches = batches[i], kb = round(nchar(text, "bytes") / 1024),
      one_thread_ms = 1e3 * stats::median(one),
      t(stats::setNames(ratio, sprintf("threads_%d", threads)))))
  }
  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  utils::write.table(signif(rows, 3),
                     file.path(out_dir, "flatten-threshold.tsv"), sep = "\t",
                     quote = FALSE, row.names = FALSE)
  cat(sprintf(paste0("process_xml: time on n threads / time on one (median ",
                     "of %d pairs in one process), %d cores, load %s:\n"),
              reps, parallel::detectCores(),
              if (file.exists("/proc/loadavg")) readLines("/proc/loadavg")
              else "unknown"))
  print(signif(rows, 3), row.names = FALSE)
}

main()
