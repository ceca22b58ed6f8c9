# The 2 GB dump loaded into PostgreSQL by write_xml_tables(), against
# DBI::dbWriteTable() of the tables already read, on the same server and
# through the same driver (RPostgres, whose writes both go by COPY); each
# call in a fresh R process into a fresh database, on the default threads,
# with `types = "character"` and `types = "guess"`.
#
#   Rscript bench/postgres.R [--db-gb=2] [--reps=3] [--work=DIR]
#                            [--cases=pg_full,pg_load,...] [--out=postgres]
#
# The dump is chunked.R's: generate.R's ordinary schema, `--db-gb` GB, kept
# in the work directory (build/bench-chunked) for the next run. The server
# is a throw-away cluster made with initdb in a temporary folder, on a Unix
# socket there, run as nobody when the bench runs as root, with fsync off
# (the machine's disk is shared, and both sides write the same WAL), and
# stopped at the end. A call's peak is the R process's resident high-water
# mark during the call alone above its memory just before, and its time the
# call's alone; the figure is the median over the repetitions. Writes
# bench/results/postgres.tsv (medians and targets) and postgres-calls.tsv
# (every call). A case that fails is recorded with NA.

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")

source(file.path(here, "measure.R"))

if (identical(args[1], "child")) {
  what <- args[2]
  path <- args[3]
  types <- if (endsWith(what, "_guess")) "guess" else "character"
  what <- sub("_guess$", "", what)
  suppressMessages({
    library(quarnex)
    library(DBI)
    con <- dbConnect(RPostgres::Postgres(), host = args[4],
                     user = "postgres", dbname = args[5])
  })
  # The tables that dbWriteTable() writes are read before its clock starts.
  if (what == "pg_full") {
    x <- read_xml_tables(path, progress = FALSE, types = types)
  }
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  switch(what,
    pg_full = dbWithTransaction(con, {
      for (t in names(x)) dbWriteTable(con, t, x[[t]])
    }),
    pg_load = write_xml_tables(path, con, progress = FALSE, types = types)
  )
  seconds <- proc.time()[["elapsed"]] - started
  peak <- status_kb("VmHWM")
  rows <- sum(vapply(dbListTables(con), function(t) {
    as.numeric(dbGetQuery(con, paste("SELECT count(*) AS n FROM",
                                     dbQuoteIdentifier(con, t)))$n)
  }, 0))
  cat(sprintf("%s\t%.3f\t%.0f\t%.0f\n", args[2], seconds,
              (peak - before) / 1024, rows))
  dbDisconnect(con)
  quit(save = "no")
}

db_gb <- value_of("db-gb", 2)
reps <- value_of("reps", 3)

source(file.path(here, "generate.R"))
given <- grep("^--work=", args, value = TRUE)
work <- if (length(given)) sub("^--work=", "", given[1]) else
  file.path(here, "..", "build", "bench-chunked")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
path <- normalizePath(file.path(work, sprintf("db-%gGB.xml", db_gb)),
                      mustWork = FALSE)
if (!file.exists(path)) {
  cat(sprintf("generating a dump of %g GB\n", db_gb))
  write_dumps(path, db_gb * 1e9, ordinary_schema())
}

server <- start_postgres("quarnex-pg-bench-")
admin <- DBI::dbConnect(RPostgres::Postgres(), host = server,
                        user = "postgres", dbname = "postgres")

rscript <- file.path(R.home("bin"), "Rscript")
calls <- NULL
cases <- c("pg_full", "pg_load", "pg_full_guess", "pg_load_guess")
given <- grep("^--cases=", args, value = TRUE)
if (length(given)) {
  cases <- intersect(cases, strsplit(sub("^--cases=", "", given[1]), ",")[[1]])
}
load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
for (r in seq_len(reps)) {
  for (case in cases) {
    dbname <- sprintf("bench_%s_%d", case, r)
    DBI::dbExecute(admin, paste("CREATE DATABASE", dbname))
    load <- load_average()
    out <- suppressWarnings(system2(rscript, c(file.path(here, "postgres.R"),
                                               "child", case, path, server,
                                               dbname), stdout = TRUE))
    DBI::dbExecute(admin, paste("DROP DATABASE", dbname))
    got <- child_figures(out, case)
    row <- data.frame(case = case, rep = r, seconds = got$seconds,
                      peak_mb = got$peak_mb, rows = got$rows,
                      file_gb = file.size(path) / 1e9, load = load)
    print(row)
    calls <- rbind(calls, row)
  }
}
DBI::dbDisconnect(admin)

median_of <- function(case, column) case_median(calls, case, column)
targets <- data.frame(
  figure = c("write_xml_tables into PostgreSQL: peak above the process (MB)",
             "write_xml_tables into PostgreSQL: time / dbWriteTable of the tables read",
             "write_xml_tables into PostgreSQL, guess: peak above the process (MB)",
             "write_xml_tables into PostgreSQL, guess: time / dbWriteTable of the tables read"),
  value = c(median_of("pg_load", "peak_mb"),
            median_of("pg_load", "seconds") / median_of("pg_full", "seconds"),
            median_of("pg_load_guess", "peak_mb"),
            median_of("pg_load_guess", "seconds") /
              median_of("pg_full_guess", "seconds")),
  target = c(400, 1.5, 400, 1.5)
)
targets$met <- targets$value <= targets$target
write_figures(calls, targets, "postgres", here)
