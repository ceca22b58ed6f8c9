# Where threads stop paying for expand_tkey(): mid-sized key tables filled
# on 1 to 8 threads, with the library's threshold lowered so that every
# table takes the threaded path. Each call runs in a fresh R process, as in
# run.R, and the thread counts of a size take turns; the figure is the
# median over the repetitions of each count's time over one thread's, paired
# call by call.
#
#   Rscript bench/threshold.R      (after make install)
#
# Writes bench/results/threshold.tsv and prints the table. The constants
# least_threaded_rows and least_rows_per_thread in src/key_expansion.cpp
# come from it.

here <- local({
  file <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file)) dirname(sub("^--file=", "", file[1])) else "bench"
})
source(file.path(here, "generate.R"))

lib <- normalizePath(file.path(here, "..", "build", "lib"), mustWork = FALSE)
if (dir.exists(file.path(lib, "quarnex"))) {
  Sys.setenv(R_LIBS = lib)
}

sizes <- c(1e5, 1.5e5, 2e5, 3e5, 5e5, 1e6)
threads <- c(1L, 2L, 3L, 4L, 6L, 8L)
reps <- 7L

# One call in a fresh process: the seconds of the call alone.
child <- c(
  "args <- commandArgs(TRUE)",
  "runs <- readRDS(args[1])",
  "options(quarnex.threads = as.integer(args[2]), quarnex.test_expand_min_rows = 1)",
  "invisible(loadNamespace('quarnex'))",
  "invisible(gc())",
  "start <- Sys.time()",
  "out <- quarnex::expand_tkey(runs)",
  "cat(as.double(Sys.time() - start, units = 'secs'), '\\n')"
)

main <- function() {
  work <- tempfile("quarnex-threshold-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  script <- file.path(work, "child.R")
  writeLines(child, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  calls <- NULL
  for (rows in sizes) {
    path <- file.path(work, "runs.rds")
    saveRDS(generate_runs(round(rows / 12), seed = 1), path, compress = FALSE)
    for (rep in seq_len(reps)) {
      for (n in threads) {
        out <- system2(rscript, c("--vanilla", script, path, n), stdout = TRUE)
        calls <- rbind(calls, data.frame(rows = rows, threads = n, rep = rep,
                                         seconds = as.numeric(out)))
      }
    }
  }
  one <- calls[calls$threads == 1L, c("rows", "rep", "seconds")]
  both <- merge(calls, one, by = c("rows", "rep"), suffixes = c("", "_one"))
  ratio <- aggregate(seconds / seconds_one ~ rows + threads, both,
                     stats::median)
  names(ratio)[3] <- "ratio"
  single <- aggregate(seconds ~ rows, one, stats::median)
  table <- reshape(ratio, idvar = "rows", timevar = "threads",
                   direction = "wide")
  names(table) <- sub("^ratio\\.", "threads_", names(table))
  table <- cbind(rows = table$rows,
                 one_thread_ms = 1000 * single$seconds[match(table$rows,
                                                             single$rows)],
                 table[, -1])
  table <- table[order(table$rows), ]
  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  utils::write.table(signif(table, 3), file.path(out_dir, "threshold.tsv"),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf(paste0("Time on n threads / time on one (median of %d paired ",
                     "calls, fresh processes), %d cores:\n"),
              reps, parallel::detectCores()))
  print(signif(table, 3), row.names = FALSE)
}

main()
