# quarnex on the XML against CSV readers on the same data: each dump's
# tables, read with `types = "guess"`, are written as CSV with
# data.table::fwrite() once; then, each call in a fresh R process, the
# cases alternate: read_xml_tables(types = "guess") of the dump, fread() of
# its CSV files (default types), and vroom() of them (ALTREP on, then every
# column touched, so that its deferred parse is paid), on the same number
# of threads each.
#
#   flock /tmp/quarnex-bench.lock Rscript bench/csv.R [--gb=1] [--reps=3]
#     [--threads=8,1] [--work=DIR]
#
# Two dumps: generate.R's ordinary schema (text tables: names, cities,
# comments, dates, amounts) and a schema of measurements (numbers, small
# whole numbers and date-times, a few ids), each `--gb` GB, kept in the
# work directory (build/bench-csv) with their CSV files for the next run.
# Writes results/csv.tsv (the ratios against their targets) and
# results/csv-calls.tsv (every call: seconds, peak above the process before
# it in MB, rows, and the load average as it began).

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)
source(file.path(here, "measure.R"))

if (identical(args[1], "child")) {
  what <- args[2]
  path <- args[3]
  threads <- as.integer(args[4])
  csvs <- list.files(args[5], pattern = "\\.csv$", full.names = TRUE)
  suppressMessages({
    library(quarnex)
    library(data.table)
    library(vroom)
  })
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  x <- switch(what,
    quarnex = read_xml_tables(path, types = "guess", threads = threads,
                              progress = FALSE),
    fread = lapply(csvs, fread, nThread = threads, showProgress = FALSE),
    vroom = lapply(csvs, function(f) {
      t <- vroom(f, num_threads = threads, altrep = TRUE,
                 show_col_types = FALSE, progress = FALSE)
      for (column in t) anyNA(column)
      t
    })
  )
  seconds <- proc.time()[["elapsed"]] - started
  cat(sprintf("%s\t%.4f\t%.0f\t%.0f\n", what, seconds,
              (status_kb("VmHWM") - before) / 1024,
              sum(vapply(x, nrow, 0L))))
  quit(save = "no")
}

gb <- value_of("gb", 1)
reps <- value_of("reps", 3)
given <- grep("^--threads=", args, value = TRUE)
thread_counts <- if (length(given)) {
  as.integer(strsplit(sub("^--threads=", "", given[1]), ",")[[1]])
} else c(8L, 1L)

source(file.path(here, "generate.R"))
# Measurements: one large table of readings (an id, two references, six
# amounts, two small whole numbers, two date-times) and the small tables
# its references name.
measurement_schema <- function() {
  list(tables = list(
    new_table("reading", c("reading_id", "sensor_id", "site_id",
                           paste0("value_", 1:6), "count", "level",
                           "taken", "checked"),
              c("own", "ref", "ref", rep("amount", 6), "index", "index",
                "date", "date")),
    new_table("sensor", c("sensor_id", "site_id", "status", "city"),
              c("own", "ref", "status", "city")),
    new_table("site", c("site_id", "name", "city"),
              c("own", "name", "city"))
  ), weights = c(200, 2, 1), mean_run = 50)
}

given <- grep("^--work=", args, value = TRUE)
work <- if (length(given)) sub("^--work=", "", given[1]) else
  file.path(here, "..", "build", "bench-csv")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
work <- normalizePath(work)
dumps <- list(text = ordinary_schema(), measurements = measurement_schema())
suppressMessages(library(quarnex))
for (name in names(dumps)) {
  path <- file.path(work, sprintf("%s-%gGB.xml", name, gb))
  if (!file.exists(path)) {
    cat(sprintf("generating the %s dump of %g GB\n", name, gb))
    write_dumps(path, gb * 1e9, dumps[[name]])
  }
  folder <- file.path(work, sprintf("%s-%gGB-csv", name, gb))
  if (!dir.exists(folder)) {
    dir.create(folder)
    tables <- read_xml_tables(path, types = "guess", progress = FALSE)
    for (t in names(tables)) {
      data.table::fwrite(tables[[t]], file.path(folder, paste0(t, ".csv")))
    }
    rm(tables)
    invisible(gc())
  }
}

rscript <- file.path(R.home("bin"), "Rscript")
cases <- c("quarnex", "fread", "vroom")
calls <- NULL
for (r in seq_len(reps)) {
  for (name in names(dumps)) {
    path <- file.path(work, sprintf("%s-%gGB.xml", name, gb))
    folder <- file.path(work, sprintf("%s-%gGB-csv", name, gb))
    for (threads in thread_counts) {
      for (case in cases) {
        load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
        out <- suppressWarnings(system2(rscript, c(
          file.path(here, "csv.R"), "child", case, path, threads, folder),
          stdout = TRUE))
        got <- child_figures(out, case)
        calls <- rbind(calls, data.frame(
          dump = name, threads = threads, case = case, rep = r,
          seconds = got$seconds, peak_mb = got$peak_mb, rows = got$rows,
          load = load,
          cores = parallel::detectCores()))
      }
    }
  }
}

medians <- stats::aggregate(seconds ~ dump + threads + case, calls,
                            stats::median)
print(medians)
at <- function(dump, threads, case) {
  medians$seconds[medians$dump == dump & medians$threads == threads &
                    medians$case == case]
}
figures <- do.call(rbind, lapply(names(dumps), function(name) {
  do.call(rbind, lapply(thread_counts, function(threads) {
    data.frame(
      figure = sprintf("%s dump, %d thread%s: quarnex / %s", name, threads,
                       if (threads == 1) "" else "s", c("fread", "vroom")),
      value = at(name, threads, "quarnex") /
        c(at(name, threads, "fread"), at(name, threads, "vroom")),
      target = c(if (threads == 1) 1.5 else 1.0, NA))
  }))
}))
figures$met <- figures$value <= figures$target
print(figures)
write_results(figures, calls, "csv", here)
