# Dumps read in chunks and loaded into SQLite, against the full read and
# DBI::dbWriteTable() of the tables already read, each call in a fresh R
# process on the default threads.
#
#   Rscript bench/chunked.R [--chunk-gb=6] [--db-gb=2] [--reps=3] [--work=DIR]
#
# The dumps come from generate.R's ordinary schema: one of `--chunk-gb` GB
# for the chunked read, and the beginning of it, `--db-gb` GB, for the
# loads; they stay in the work directory (build/bench-chunked) for the next
# run. A call's peak is the process's resident high-water mark during the
# call alone (reset just before it) above its memory just before, and its
# time the call's alone; the figure is the median over the repetitions.
# Writes bench/results/chunked.tsv (the medians and targets) and
# chunked-calls.tsv (every call).

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

if (identical(args[1], "child")) {
  what <- args[2]
  path <- args[3]
  suppressMessages({
    library(quarnex)
    if (grepl("sqlite", what)) {
      library(DBI)
      db <- tempfile(fileext = ".sqlite")
      con <- dbConnect(RSQLite::SQLite(), db)
    }
  })
  # The tables that dbWriteTable() writes are read before its clock starts.
  if (what == "sqlite_full") x <- read_xml_tables(path, progress = FALSE)
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  rows <- 0
  switch(what,
    full = {
      x <- read_xml_tables(path, progress = FALSE)
      rows <- sum(vapply(x, nrow, 0L))
    },
    chunked = read_xml_tables_chunked(path, function(table, chunk, pos) {
      rows <<- rows + nrow(chunk)
      TRUE
    }, progress = FALSE),
    sqlite_full = {
      for (t in names(x)) dbWriteTable(con, t, x[[t]])
      rows <- sum(vapply(x, nrow, 0L))
    },
    sqlite_chunked = {
      write_xml_tables(path, con, progress = FALSE)
      rows <- sum(vapply(dbListTables(con), function(t) {
        dbGetQuery(con, sprintf("SELECT count(*) AS n FROM \"%s\"", t))$n
      }, 0))
    }
  )
  seconds <- proc.time()[["elapsed"]] - started
  peak <- status_kb("VmHWM")
  cat(sprintf("%s\t%.3f\t%.0f\t%.0f\n", what, seconds,
              (peak - before) / 1024, rows))
  if (grepl("sqlite", what)) {
    dbDisconnect(con)
    unlink(db)
  }
  quit(save = "no")
}

value_of <- function(flag, default) {
  given <- grep(paste0("^--", flag, "="), args, value = TRUE)
  if (length(given)) as.numeric(sub("^[^=]*=", "", given[1])) else default
}
chunk_gb <- value_of("chunk-gb", 6)
db_gb <- value_of("db-gb", 2)
reps <- value_of("reps", 3)

source(file.path(here, "generate.R"))
# The dumps stay in the work directory for the next run.
given <- grep("^--work=", args, value = TRUE)
work <- if (length(given)) sub("^--work=", "", given[1]) else
  file.path(here, "..", "build", "bench-chunked")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
paths <- file.path(work, sprintf("%s-%gGB.xml", c("db", "chunk"),
                                 c(db_gb, chunk_gb)))
sizes <- c(db_gb, chunk_gb) * 1e9
if (!all(file.exists(paths))) {
  order <- order(sizes)
  cat(sprintf("generating dumps of %s GB\n",
              paste(sizes / 1e9, collapse = " and ")))
  write_dumps(paths[order], sizes[order], ordinary_schema())
}

rscript <- file.path(R.home("bin"), "Rscript")
calls <- NULL
cases <- list(c("full", paths[2]), c("chunked", paths[2]),
              c("sqlite_full", paths[1]), c("sqlite_chunked", paths[1]))
for (r in seq_len(reps)) {
  for (case in cases) {
    out <- system2(rscript, c(file.path(here, "chunked.R"), "child", case[1],
                              case[2]), stdout = TRUE)
    fields <- strsplit(out[length(out)], "\t")[[1]]
    row <- data.frame(case = fields[1], rep = r, seconds = as.numeric(fields[2]),
                      peak_mb = as.numeric(fields[3]),
                      rows = as.numeric(fields[4]),
                      file_gb = file.size(case[2]) / 1e9)
    print(row)
    calls <- rbind(calls, row)
  }
}
median_of <- function(case, column) stats::median(calls[calls$case == case, column])
targets <- data.frame(
  figure = c("chunked read: peak above the process (MB)",
             "chunked read: time / full read",
             "write_xml_tables into SQLite: peak above the process (MB)",
             "write_xml_tables into SQLite: time / dbWriteTable of the tables read"),
  value = c(median_of("chunked", "peak_mb"),
            median_of("chunked", "seconds") / median_of("full", "seconds"),
            median_of("sqlite_chunked", "peak_mb"),
            median_of("sqlite_chunked", "seconds") /
              median_of("sqlite_full", "seconds")),
  target = c(300, 1.5, 400, 1.5)
)
targets$met <- targets$value <= targets$target
medians <- stats::aggregate(cbind(seconds, peak_mb, rows, file_gb) ~ case,
                            calls, stats::median)
print(medians)
print(targets)
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)
utils::write.table(rbind(
  data.frame(figure = paste(medians$case, "seconds"), value = medians$seconds,
             target = NA, met = NA),
  data.frame(figure = paste(medians$case, "peak above the process (MB)"),
             value = medians$peak_mb, target = NA, met = NA),
  targets), file.path(out_dir, "chunked.tsv"), sep = "\t", quote = FALSE,
  row.names = FALSE)
utils::write.table(calls, file.path(out_dir, "chunked-calls.tsv"), sep = "\t",
                   quote = FALSE, row.names = FALSE)
cat(sprintf("load average %s; %d cores\n",
            paste(readLines("/proc/loadavg"), collapse = " "),
            parallel::detectCores()))
