# Reads whose column types are known before the cells are read, against
# another build of the package: the measurements dump of bench/csv.R read
# with the types xml_types_of() gives for it and with `types = "guess"`,
# on 1 and 8 threads; its chunked read and its load into SQLite with
# `types = "guess"` (the parts know every guessed column's type from the
# first pass); and a text of 10 KB read 10,000 times in a loop, as text
# and with types. Each call runs in a fresh R process, the two builds
# taking turns; its time and its peak (the process's resident high-water
# mark during the call above its memory just before) are the call's alone.
# The figures are the medians over the repetitions, with this build's time
# over the other's.
#
#   Rscript bench/known_types.R --other=LIB [--this=LIB] [--reps=3]
#                               [--dump=FILE] [--cases=a,b] [--out=NAME]
#
# LIB is a library holding a build of quarnex (`make install` puts this
# checkout's into build/lib). The dump is bench/csv.R's, which it makes in
# build/bench-csv; the types read from it are kept in
# build/bench-known-types. Writes bench/results/NAME.tsv (known-types by
# default) and NAME-calls.tsv (every call, with the load average as it
# began).

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)
source(file.path(here, "measure.R"))

small_text <- function() {
  set.seed(1)
  records <- vapply(seq_len(60), function(i) {
    sprintf(paste0("<reading><reading_id>%d</reading_id><value_1>%.2f</value_1>",
                   "<value_2>%.2f</value_2><count>%d</count>",
                   "<taken>2005-06-19T02:17:00</taken></reading>"),
            i, stats::runif(1, 0, 999), stats::runif(1, 0, 999),
            sample.int(999, 1))
  }, "")
  paste0("<dump>", paste0(records, collapse = ""), "</dump>")
}

if (identical(args[1], "child")) {
  what <- args[2]
  path <- args[3]
  typed <- readRDS(args[4])
  suppressMessages({
    library(quarnex)
    if (what == "sqlite_guess") {
      library(DBI)
      db <- tempfile(fileext = ".sqlite")
      con <- dbConnect(RSQLite::SQLite(), db)
    }
  })
  text <- small_text()
  small_types <- xml_types(reading = c(value_1 = "double", value_2 = "double",
                                       count = "integer", taken = "POSIXct"))
  invisible(gc())
  before <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  switch(what,
    explicit_1 = read_xml_tables(path, types = typed, threads = 1,
                                 progress = FALSE),
    explicit_8 = read_xml_tables(path, types = typed, threads = 8,
                                 progress = FALSE),
    guess_1 = read_xml_tables(path, types = "guess", threads = 1,
                              progress = FALSE),
    guess_8 = read_xml_tables(path, types = "guess", threads = 8,
                              progress = FALSE),
    chunked_guess = read_xml_tables_chunked(path, function(table, chunk, pos) {
      TRUE
    }, progress = FALSE, types = "guess"),
    sqlite_guess = write_xml_tables(path, con, progress = FALSE,
                                    types = "guess"),
    small_text = for (i in 1:10000) process_xml(text),
    small_typed = for (i in 1:10000) process_xml(text, types = small_types),
    stop("unknown case ", what))
  seconds <- proc.time()[["elapsed"]] - started
  cat(seconds, (status_kb("VmHWM") - before) / 1024, "\n")
  quit(save = "no")
}

option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
root <- normalizePath(file.path(here, ".."))
this <- normalizePath(option("this", file.path(root, "build", "lib")))
other <- normalizePath(option("other", NA))
reps <- as.integer(option("reps", "3"))
dump <- option("dump", file.path(root, "build", "bench-csv",
                                 "measurements-1GB.xml"))
out <- option("out", "known-types")
cases <- strsplit(option("cases", paste(
  "explicit_1,explicit_8,guess_1,guess_8,chunked_guess,sqlite_guess",
  "small_text,small_typed", sep = ",")), ",")[[1]]
if (!file.exists(dump))
  stop("no dump at ", dump, ": bench/csv.R makes it")

# The types the guess gives the dump, as a user would take them for the
# next reads, kept in this checkout's build directory.
dir.create(file.path(root, "build", "bench-known-types"), showWarnings = FALSE,
           recursive = TRUE)
types_file <- file.path(root, "build", "bench-known-types",
                        paste0(sub("\\.xml$", "", basename(dump)),
                               "-types.rds"))
if (!file.exists(types_file)) {
  withr_lib <- function(lib, code) {
    old <- .libPaths()
    .libPaths(c(lib, old))
    on.exit(.libPaths(old))
    code
  }
  withr_lib(this, {
    x <- quarnex::read_xml_tables(dump, types = "guess", progress = FALSE)
    saveRDS(quarnex::xml_types_of(x), types_file)
  })
}

load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
script <- file.path(here, "known_types.R")
calls <- NULL
for (case in cases) {
  for (rep in seq_len(reps)) {
    for (build in c("this", "other")) {
      lib <- if (build == "this") this else other
      load <- load_average()
      got <- system2("Rscript", c(script, "child", case, dump, types_file),
                     stdout = TRUE, env = paste0("R_LIBS=", lib))
      figures <- suppressWarnings(as.numeric(
        strsplit(trimws(utils::tail(got, 1)), " +")[[1]]))
      seconds <- figures[1]
      peak <- figures[2]
      calls <- rbind(calls, data.frame(case = case, build = build, rep = rep,
                                       seconds = seconds, peak_mb = peak,
                                       load = load))
      cat(sprintf("%-14s %-5s rep %d: %7.3f s, peak %6.0f MB (load %.2f)\n",
                  case, build, rep, seconds, peak, load))
    }
  }
}
medians <- do.call(rbind, lapply(cases, function(case) {
  mine <- calls[calls$case == case, ]
  this_s <- stats::median(mine$seconds[mine$build == "this"])
  other_s <- stats::median(mine$seconds[mine$build == "other"])
  this_peak <- stats::median(mine$peak_mb[mine$build == "this"])
  other_peak <- stats::median(mine$peak_mb[mine$build == "other"])
  data.frame(case = case, this = this_s, other = other_s,
             ratio = this_s / other_s, this_peak_mb = this_peak,
             other_peak_mb = other_peak, load = stats::median(mine$load),
             cores = parallel::detectCores())
}))
print(medians, digits = 3)
results <- file.path(here, "results")
utils::write.table(medians, file.path(results, paste0(out, ".tsv")),
                   sep = "\t", quote = FALSE, row.names = FALSE)
utils::write.table(calls, file.path(results, paste0(out, "-calls.tsv")),
                   sep = "\t", quote = FALSE, row.names = FALSE)
