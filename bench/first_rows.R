# A quick look and chosen columns: read_xml_tables() with `n_max = 10` on
# the 2 GB dump of chunked.R (generate.R's ordinary schema, the same
# records), against its full read; and a table of 9 columns read with
# `col_select` of 2 of them, against the read of the whole table. Each call
# runs in a fresh R process on the default threads.
#
#   Rscript bench/first_rows.R [--gb=2] [--reps=3] [--work=DIR]
#
# A call's peak is the process's resident high-water mark during the call
# alone above its memory just before; the figures are medians over the
# repetitions, and the ratios are taken between medians of the same run.
# Writes bench/results/first-rows.tsv (the ratios against their targets)
# and first-rows-calls.tsv (every call, with the load average as it began).

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)

source(file.path(here, "measure.R"))

if (identical(args[1], "child")) {
  what <- args[2]
  path <- args[3]
  table <- args[4]
  columns <- strsplit(args[5], ",")[[1]]
  suppressMessages(library(quarnex))
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  x <- switch(what,
    full = read_xml_tables(path, progress = FALSE),
    n_max = read_xml_tables(path, progress = FALSE, n_max = 10),
    table = read_xml_tables(path, progress = FALSE, tables = table),
    col_select = read_xml_tables(path, progress = FALSE, tables = table,
                                 col_select = columns)
  )
  seconds <- proc.time()[["elapsed"]] - started
  peak <- status_kb("VmHWM")
  cat(sprintf("%s\t%.4f\t%.0f\t%.0f\n", what, seconds,
              (peak - before) / 1024, sum(vapply(x, nrow, 0L))))
  quit(save = "no")
}

gb <- value_of("gb", 2)
reps <- value_of("reps", 3)

source(file.path(here, "generate.R"))
given <- grep("^--work=", args, value = TRUE)
work <- if (length(given)) sub("^--work=", "", given[1]) else
  file.path(here, "..", "build", "bench-chunked")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
path <- file.path(work, sprintf("db-%gGB.xml", gb))
schema <- ordinary_schema()
if (!file.exists(path)) {
  cat(sprintf("generating a dump of %g GB\n", gb))
  write_dumps(path, gb * 1e9, schema)
}
# The table of 9 columns (or the one nearest 9 that is largest), and two of
# its text columns.
widths <- vapply(schema$tables, function(t) length(t$columns), 0L)
weights <- schema$weights
pick <- order(abs(widths - 9), -weights)[1]
chosen <- schema$tables[[pick]]
two <- utils::tail(chosen$columns, 2)
two[two == "index"] <- "index2"
cat(sprintf("table '%s' of %d columns; col_select = %s\n", chosen$name,
            widths[pick], paste(two, collapse = ", ")))

rscript <- file.path(R.home("bin"), "Rscript")
calls <- NULL
for (r in seq_len(reps)) {
  for (what in c("full", "n_max", "table", "col_select")) {
    load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
    out <- suppressWarnings(system2(rscript, c(
      file.path(here, "first_rows.R"), "child", what, path, chosen$name,
      paste(two, collapse = ",")), stdout = TRUE))
    got <- child_figures(out, what)
    calls <- rbind(calls, data.frame(
      case = what, rep = r, seconds = got$seconds, peak_mb = got$peak_mb,
      rows = got$rows, load = load, cores = parallel::detectCores()))
  }
}
med <- function(case, what) stats::median(calls[[what]][calls$case == case])
figures <- data.frame(
  figure = c("n_max = 10 / full read, time", "n_max = 10, seconds",
             "col_select 2 of 9 / whole table, peak memory",
             "col_select 2 of 9 / whole table, time"),
  value = c(med("n_max", "seconds") / med("full", "seconds"),
            med("n_max", "seconds"),
            med("col_select", "peak_mb") / med("table", "peak_mb"),
            med("col_select", "seconds") / med("table", "seconds")),
  target = c(0.02, 0.05, 0.35, 0.7)
)
figures$met <- figures$value <= figures$target
figures$met[1:2] <- figures$value[1] <= 0.02 | figures$value[2] <= 0.05
results <- file.path(here, "results")
utils::write.table(figures, file.path(results, "first-rows.tsv"),
                   sep = "\t", quote = FALSE, row.names = FALSE)
utils::write.table(calls, file.path(results, "first-rows-calls.tsv"),
                   sep = "\t", quote = FALSE, row.names = FALSE)
print(calls)
print(figures)
