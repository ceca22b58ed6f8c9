# Dumps read in chunks and loaded into SQLite, against the full read and
# DBI::dbWriteTable() of the tables already read, each call in a fresh R
# process on the default threads; every case of the character read also
# with `types = "guess"` (the cases ending in "_guess").
#
#   Rscript bench/chunked.R [--chunk-gb=6] [--db-gb=2] [--reps=3] [--work=DIR]
#                           [--cases=full,chunked,...] [--out=chunked]
#
# The dumps come from generate.R's ordinary schema: one of `--chunk-gb` GB
# for the chunked read, and the beginning of it, `--db-gb` GB, for the
# loads and for every guessed case; they stay in the work directory
# (build/bench-chunked) for the next run. `--cases` runs some cases only,
# and `--out` names the result files (a run at other sizes, or of another
# build of the package through R_LIBS, leaves the figures of record alone). A call's peak is the process's resident high-water mark during the
# call alone (reset just before it) above its memory just before, and its
# time the call's alone; the figure is the median over the repetitions.
# Writes bench/results/chunked.tsv (the medians and targets) and
# chunked-calls.tsv (every call). A case that fails is recorded with NA.

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)

source(file.path(here, "measure.R"))

if (identical(args[1], "child")) {
  what <- args[2]
  path <- args[3]
  types <- if (endsWith(what, "_guess")) "guess" else "character"
  what <- sub("_guess$", "", what)
  suppressMessages({
    library(quarnex)
    if (grepl("sqlite", what)) {
      library(DBI)
      db <- tempfile(fileext = ".sqlite")
      con <- dbConnect(RSQLite::SQLite(), db)
    }
  })
  # The tables that dbWriteTable() writes are read before its clock starts.
  if (what == "sqlite_full") {
    x <- read_xml_tables(path, progress = FALSE, types = types)
  }
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  rows <- 0
  switch(what,
    full = {
      x <- read_xml_tables(path, progress = FALSE, types = types)
      rows <- sum(vapply(x, nrow, 0L))
    },
    chunked = read_xml_tables_chunked(path, function(table, chunk, pos) {
      rows <<- rows + nrow(chunk)
      TRUE
    }, progress = FALSE, types = types),
    sqlite_full = {
      for (t in names(x)) dbWriteTable(con, t, x[[t]])
      rows <- sum(vapply(x, nrow, 0L))
    },
    sqlite_chunked = {
      write_xml_tables(path, con, progress = FALSE, types = types)
      rows <- sum(vapply(dbListTables(con), function(t) {
        dbGetQuery(con, sprintf("SELECT count(*) AS n FROM \"%s\"", t))$n
      }, 0))
    }
  )
  seconds <- proc.time()[["elapsed"]] - started
  peak <- status_kb("VmHWM")
  cat(sprintf("%s\t%.3f\t%.0f\t%.0f\n", args[2], seconds,
              (peak - before) / 1024, rows))
  if (grepl("sqlite", what)) {
    dbDisconnect(con)
    unlink(db)
  }
  quit(save = "no")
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
              c("sqlite_full", paths[1]), c("sqlite_chunked", paths[1]),
              c("full_guess", paths[1]), c("chunked_guess", paths[1]),
              c("sqlite_full_guess", paths[1]),
              c("sqlite_chunked_guess", paths[1]))
given <- grep("^--cases=", args, value = TRUE)
if (length(given)) {
  wanted <- strsplit(sub("^--cases=", "", given[1]), ",")[[1]]
  cases <- Filter(function(case) case[1] %in% wanted, cases)
}
for (r in seq_len(reps)) {
  for (case in cases) {
    out <- suppressWarnings(system2(rscript, c(file.path(here, "chunked.R"),
                                               "child", case[1], case[2]),
                                    stdout = TRUE))
    got <- child_figures(out, case[1])
    row <- data.frame(case = case[1], rep = r, seconds = got$seconds,
                      peak_mb = got$peak_mb, rows = got$rows,
                      file_gb = file.size(case[2]) / 1e9)
    print(row)
    calls <- rbind(calls, row)
  }
}
median_of <- function(case, column) case_median(calls, case, column)
targets <- data.frame(
  figure = c("chunked read: peak above the process (MB)",
             "chunked read: time / full read",
             "write_xml_tables into SQLite: peak above the process (MB)",
             "write_xml_tables into SQLite: time / dbWriteTable of the tables read",
             "chunked read, guess: peak above the process (MB)",
             "chunked read, guess: time / full read, guess",
             "write_xml_tables into SQLite, guess: peak above the process (MB)",
             "write_xml_tables into SQLite, guess: time / dbWriteTable of the tables read"),
  value = c(median_of("chunked", "peak_mb"),
            median_of("chunked", "seconds") / median_of("full", "seconds"),
            median_of("sqlite_chunked", "peak_mb"),
            median_of("sqlite_chunked", "seconds") /
              median_of("sqlite_full", "seconds"),
            median_of("chunked_guess", "peak_mb"),
            median_of("chunked_guess", "seconds") /
              median_of("full_guess", "seconds"),
            median_of("sqlite_chunked_guess", "peak_mb"),
            median_of("sqlite_chunked_guess", "seconds") /
              median_of("sqlite_full_guess", "seconds")),
  target = c(300, 1.5, 400, 1.5, 300, 1.5, 400, 1.5)
)
targets$met <- targets$value <= targets$target
write_figures(calls, targets, "chunked", here)
