# Many dumps into PostgreSQL: write_xml_tables(files, connect =, id =) on
# four multisession workers, against one process loading the files one
# after the other (write_xml_tables() per file on one connection, each its
# own transaction), into fresh databases on a server of the bench's own;
# then a load whose worker is killed with SIGKILL halfway, and a second
# call with skip_loaded = TRUE.
#
#   flock /tmp/quarnex-bench.lock Rscript bench/many_workers.R \
#     [--files=100] [--mb=20] [--workers=4] [--work=DIR]
#
# The dumps are copies of one dump of generate.R's ordinary schema, kept in
# the work directory (build/bench-many) for the next run. The server is
# measure.R's start_postgres(), as bench/postgres.R's. Prints the times,
# their ratio, the row counts, and the killed load's outcome, with the load
# average; writes bench/results/many-workers.tsv.

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)
source(file.path(here, "measure.R"))
n_files <- value_of("files", 100)
mb <- value_of("mb", 20)
workers <- value_of("workers", 4)
suppressMessages({
  library(quarnex)
  library(future)
})
source(file.path(here, "generate.R"))

given <- grep("^--work=", args, value = TRUE)
work <- if (length(given)) sub("^--work=", "", given[1]) else
  file.path(here, "..", "build", "bench-many")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
work <- normalizePath(work)
one <- file.path(work, sprintf("dump-%gMB.xml", mb))
if (!file.exists(one)) write_dumps(one, mb * 1e6, ordinary_schema())
files <- file.path(work, sprintf("dump-%gMB-%03d.xml", mb, seq_len(n_files)))
for (f in files[!file.exists(files)]) file.copy(one, f)

server <- start_postgres("quarnex-pg-many-", "max_connections=50")
admin <- DBI::dbConnect(RPostgres::Postgres(), host = server,
                        user = "postgres", dbname = "postgres")
connector <- function(dbname) {
  local(function() {
    DBI::dbConnect(RPostgres::Postgres(), host = host, user = "postgres",
                   dbname = dbname)
  }, envir = list2env(list(host = server, dbname = dbname),
                      parent = globalenv()))
}
fresh <- function(name) {
  DBI::dbExecute(admin, paste("DROP DATABASE IF EXISTS", name))
  DBI::dbExecute(admin, paste("CREATE DATABASE", name))
  connector(name)
}
rows_by_file <- function(connect) {
  conn <- connect()
  on.exit(DBI::dbDisconnect(conn))
  counts <- lapply(DBI::dbListTables(conn), function(t) {
    DBI::dbGetQuery(conn, sprintf("SELECT file, count(*) AS n FROM %s GROUP BY file",
                                  DBI::dbQuoteIdentifier(conn, t)))
  })
  all <- do.call(rbind, counts)
  if (is.null(all) || !nrow(all)) return(stats::setNames(numeric(), character()))
  tapply(as.numeric(all$n), all$file, sum)
}
load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
cat(sprintf("%d files of %g MB, %d workers, %d cores, load average %.2f\n",
            n_files, mb, workers, parallel::detectCores(), load_average()))

# One process, one file after the other.
connect <- fresh("one_by_one")
conn <- connect()
started <- proc.time()[["elapsed"]]
for (f in files) {
  write_xml_tables(f, conn, id = "file", append = TRUE, progress = FALSE)
}
one_by_one <- proc.time()[["elapsed"]] - started
DBI::dbDisconnect(conn)
expected <- rows_by_file(connect)
cat(sprintf("one process: %.1f s, %.0f rows (load average %.2f)\n",
            one_by_one, sum(expected), load_average()))

# Four workers.
plan(multisession, workers = workers)
connect <- fresh("by_workers")
started <- proc.time()[["elapsed"]]
outcome <- write_xml_tables(files, connect = connect, id = "file",
                            progress = FALSE)
by_workers <- proc.time()[["elapsed"]] - started
got <- rows_by_file(connect)
cat(sprintf(paste("%d workers: %.1f s, %.0f rows, ratio %.2f (target 0.35);",
                  "row counts equal: %s (load average %.2f)\n"),
            workers, by_workers, sum(got), by_workers / one_by_one,
            identical(got[names(expected)], expected) && all(outcome$ok),
            load_average()))
plan(sequential)

# A worker killed halfway: the load runs in a child R process, whose
# multisession workers say their process ids first; one of them is killed
# once about half the rows have landed.
connect <- fresh("killed")
script <- tempfile(fileext = ".R")
saveRDS(list(files = files, connect = connect, workers = workers),
        sub("\\.R$", ".rds", script))
writeLines(c(
  "suppressMessages({library(quarnex); library(future)})",
  sprintf("s <- readRDS('%s')", sub("\\.R$", ".rds", script)),
  "plan(multisession, workers = s$workers)",
  "pids <- unique(unlist(future.apply::future_lapply(seq_len(8 * s$workers),",
  "  function(i) { Sys.sleep(0.2); Sys.getpid() }, future.scheduling = Inf)))",
  sprintf("writeLines(as.character(pids), '%s')", sub("\\.R$", ".pids", script)),
  "out <- suppressWarnings(write_xml_tables(s$files, connect = s$connect,",
  "  id = 'file', progress = FALSE))",
  sprintf("saveRDS(out, '%s')", sub("\\.R$", "-out.rds", script))), script)
child <- sys::exec_background(file.path(R.home("bin"), "Rscript"), script)
killed <- NA
repeat {
  Sys.sleep(0.5)
  done <- tryCatch(sum(rows_by_file(connect)), error = function(e) 0)
  if (done >= sum(expected) / 2) {
    # The workers' process ids, as they gave them before the load.
    kids <- as.integer(readLines(sub("\\.R$", ".pids", script)))
    if (length(kids)) {
      killed <- kids[1]
      tools::pskill(killed, tools::SIGKILL)
    }
    break
  }
}
sys::exec_status(child)
first <- readRDS(sub("\\.R$", "-out.rds", script))
after_kill <- rows_by_file(connect)
whole <- all(after_kill == expected[names(after_kill)])
plan(multisession, workers = workers)
second <- write_xml_tables(files, connect = connect, id = "file",
                           skip_loaded = TRUE, progress = FALSE)
final <- rows_by_file(connect)
cat(sprintf(paste("killed worker %s: %d of %d files landed, each whole: %s;",
                  "the second call loaded %d files and skipped %d;",
                  "row counts equal after it: %s\n"),
            killed, sum(first$ok), length(files), whole,
            sum(!second$skipped & second$ok), sum(second$skipped),
            identical(final[names(expected)], expected)))
plan(sequential)

dir.create(file.path(here, "results"), showWarnings = FALSE)
utils::write.table(data.frame(
  files = n_files, mb = mb, workers = workers,
  cores = parallel::detectCores(), one_by_one = one_by_one,
  by_workers = by_workers, ratio = by_workers / one_by_one, target = 0.35,
  rows_equal = identical(got[names(expected)], expected),
  killed_landed = sum(first$ok), killed_whole = whole,
  second_loaded = sum(!second$skipped & second$ok),
  final_equal = identical(final[names(expected)], expected),
  load_average = load_average()),
  file.path(here, "results", "many-workers.tsv"), sep = "\t",
  quote = FALSE, row.names = FALSE)
