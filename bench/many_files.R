# Many dumps in one call: read_xml_tables() of 100 files of 20 MB with `id`,
# against one read of a 2 GB file holding the same records under one root,
# on the default threads. Each small file is a dump of the ordinary kind of its own
# (its own seed); the large one is their records, in file order.
#
#   Rscript bench/many_files.R [work directory] [files] [MB per file] [reps]
#
# The inputs stay in the work directory (build/bench-many by default) for
# the next run. It checks that the two reads agree, then times them paired,
# in alternating order, in this process, and writes
# bench/results/many-files.tsv.

args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
work <- if (length(args) >= 1) args[1] else file.path(here, "..", "build",
                                                       "bench-many")
n_files <- if (length(args) >= 2) as.integer(args[2]) else 100L
mb <- if (length(args) >= 3) as.numeric(args[3]) else 20
reps <- if (length(args) >= 4) as.integer(args[4]) else 3L
threads <- NULL # the default (quarnex_threads(), up to 8 for a read)

source(file.path(here, "generate.R"))
library(quarnex)
dir.create(work, showWarnings = FALSE, recursive = TRUE)

files <- file.path(work, sprintf("part-%03d-%gMB.xml", seq_len(n_files), mb))
whole <- file.path(work, sprintf("whole-%dx%gMB.xml", n_files, mb))
for (i in which(!file.exists(files))) {
  write_dumps(files[i], mb * 1e6, ordinary_schema(), seed = i)
}
if (!file.exists(whole)) {
  # Every part's records, without its declaration, root tags and the lines
  # they stand on, under one root.
  con <- file(whole, "wb")
  writeLines(c("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<dump>"), con)
  for (f in files) {
    lines <- readLines(f)
    writeLines(lines[3:(length(lines) - 1L)], con)
  }
  writeLines("</dump>", con)
  close(con)
}

if (!identical(read_xml_tables(files, threads = threads),
               read_xml_tables(whole, threads = threads))) {
  stop("the files read together and their records read as one file disagree")
}
invisible(gc())

# The time of a call, and the peak of R's heap during it above where it
# stood (R's own allocations only; the engine's working memory is not in it).
heap_mb <- function() sum(gc()[, 2])
peak_mb <- list(files = numeric(), whole = numeric())
time_of <- function(code, what) {
  before <- heap_mb()
  invisible(gc(reset = TRUE))
  seconds <- unname(system.time(code)[["elapsed"]])
  peak_mb[[what]] <<- c(peak_mb[[what]], sum(gc()[, 6]) - before)
  seconds
}
load_before <- readLines("/proc/loadavg")
seconds <- list(files = numeric(), whole = numeric())
for (r in seq_len(reps)) {
  order <- if (r %% 2) c("files", "whole") else c("whole", "files")
  for (what in order) {
    seconds[[what]] <- c(seconds[[what]], time_of(
      if (what == "files") {
        read_xml_tables(files, id = "file", threads = threads)
      } else {
        read_xml_tables(whole, threads = threads)
      }, what
    ))
  }
}
load_after <- readLines("/proc/loadavg")

ratio <- stats::median(seconds$files) / stats::median(seconds$whole)
case <- sprintf("%d files of %g MB, the default %d threads", n_files, mb,
                quarnex_threads())
out <- data.frame(
  figure = "time: read_xml_tables(files, id) / one read of their records",
  case = case, value = round(ratio, 3), target = "<= 1.1",
  met = if (ratio <= 1.1) "yes" else "no",
  note = sprintf(paste(
    "medians of %d paired runs: %.2f s (%s) against %.2f s (%s); %d cores,",
    "load average %s before and %s after; R's heap peaked %.0f MB above",
    "where it stood for the files, %.0f MB for the one read"),
    reps, stats::median(seconds$files),
    paste(sprintf("%.2f", seconds$files), collapse = ", "),
    stats::median(seconds$whole),
    paste(sprintf("%.2f", seconds$whole), collapse = ", "),
    parallel::detectCores(), paste(strsplit(load_before, " ")[[1]][1:3],
                                   collapse = " "),
    paste(strsplit(load_after, " ")[[1]][1:3], collapse = " "),
    stats::median(peak_mb$files), stats::median(peak_mb$whole))
)
print(out, right = FALSE)
utils::write.table(out, file.path(here, "results", "many-files.tsv"),
                   sep = "\t", quote = FALSE, row.names = FALSE)
