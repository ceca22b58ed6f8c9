# Chunked reads and SQLite loads of small dumps (10 KB, 300 KB, 10 MB, each
# within one part), this build against another, with the full read of the
# same files for scale. A call of 10 KB is repeated 1000 times (a load 100
# times), one of 300 KB 30 times (a load 10 times), one of 10 MB 3 times,
# in one fresh R process per case, the two builds taking turns; the figure
# is the median over the repetitions of the seconds per call, with this
# build's over the other's.
#
#   Rscript bench/small_chunked.R --other=LIB [--this=LIB] [--reps=5]
#                                 [--cases=a,b] [--out=small-chunked]
#   Rscript bench/small_chunked.R --paired [--reps=15]
#
# LIB is a library holding a build of quarnex. The dumps come from
# generate.R's ordinary schema, in build/bench-small-chunked. Writes
# bench/results/NAME.tsv and NAME-calls.tsv (every run, with the load
# average as it began).

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)
source(file.path(here, "measure.R"))

sizes <- c("10k" = 1e4, "300k" = 3e5, "10m" = 1e7)
repeats <- function(size, what) {
  n <- c("10k" = 1000, "300k" = 30, "10m" = 3)[[size]]
  if (what == "sqlite") max(1, n / 10) else n
}

if (identical(args[1], "child")) {
  case <- args[2]
  path <- args[3]
  parts <- strsplit(case, "_")[[1]]
  what <- parts[1]
  size <- parts[2]
  types <- if (length(parts) > 2) "guess" else "character"
  suppressMessages({
    library(quarnex)
    if (what == "sqlite") {
      library(DBI)
      db <- tempfile(fileext = ".sqlite")
      con <- dbConnect(RSQLite::SQLite(), db)
    }
  })
  n <- repeats(size, what)
  rows <- 0
  one <- switch(what,
    full = function() read_xml_tables(path, progress = FALSE, types = types),
    chunked = function() {
      read_xml_tables_chunked(path, function(table, chunk, pos) {
        rows <<- rows + nrow(chunk)
        TRUE
      }, chunk_rows = 1000, progress = FALSE, types = types)
    },
    sqlite = function() {
      write_xml_tables(path, con, progress = FALSE, types = types,
                       overwrite = TRUE)
    },
    stop("unknown case ", case))
  one()
  invisible(gc())
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) one()
  seconds <- (proc.time()[["elapsed"]] - started) / n
  cat(seconds, "\n")
  if (what == "sqlite") {
    dbDisconnect(con)
    unlink(db)
  }
  quit(save = "no")
}

# --paired: this build alone, each case read in one pass and in two (the
# first pass forced, as a dump larger than a part has it) by turns in one
# process, `reps` rounds of each; the figure is the median of the rounds'
# ratios, one pass over two.
if ("--paired" %in% args) {
  suppressMessages({
    library(quarnex)
    library(DBI)
  })
  work <- file.path(dirname(normalizePath(here)), "build",
                    "bench-small-chunked")
  reps <- as.integer(sub("^--reps=", "", c(grep("^--reps=", args,
                                                value = TRUE), "--reps=15")[1]))
  ns <- asNamespace("quarnex")
  one_part <- get("read_one_part", envir = ns)
  passes <- function(two) {
    unlockBinding("read_one_part", ns)
    assign("read_one_part", if (two) function(...) NULL else one_part,
           envir = ns)
    lockBinding("read_one_part", ns)
  }
  db <- tempfile(fileext = ".sqlite")
  con <- dbConnect(RSQLite::SQLite(), db)
  rows <- 0
  run <- function(what, path, types, n) {
    started <- proc.time()[["elapsed"]]
    for (i in seq_len(n)) switch(what,
      chunked = read_xml_tables_chunked(path, function(table, chunk, pos) {
        rows <<- rows + nrow(chunk)
        TRUE
      }, chunk_rows = 1000, progress = FALSE, types = types),
      sqlite = write_xml_tables(path, con, progress = FALSE, types = types,
                                overwrite = TRUE))
    (proc.time()[["elapsed"]] - started) / n
  }
  rounds <- NULL
  for (size in names(sizes)) {
    path <- file.path(work, paste0("dump-", size, ".xml"))
    for (case in c("chunked", "chunked_guess", "sqlite")) {
      what <- sub("_guess$", "", case)
      types <- if (endsWith(case, "_guess")) "guess" else "character"
      n <- repeats(size, what)
      run(what, path, types, 1)
      load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
      for (rep in seq_len(reps)) {
        passes(FALSE)
        one <- run(what, path, types, n)
        passes(TRUE)
        two <- run(what, path, types, n)
        rounds <- rbind(rounds, data.frame(case = paste0(case, "_", size),
                                           one = one, two = two, load = load))
      }
    }
  }
  passes(FALSE)
  dbDisconnect(con)
  unlink(db)
  medians <- do.call(rbind, lapply(unique(rounds$case), function(case) {
    mine <- rounds[rounds$case == case, ]
    data.frame(case = case, one_pass = stats::median(mine$one),
               two_passes = stats::median(mine$two),
               ratio = stats::median(mine$one / mine$two),
               load = mine$load[1], cores = parallel::detectCores())
  }))
  print(medians, digits = 3)
  utils::write.table(medians, file.path(here, "results",
                                        "small-chunked-paired.tsv"),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  quit(save = "no")
}

option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
root <- normalizePath(file.path(here, ".."))
this <- normalizePath(option("this", file.path(root, "build", "lib")))
other <- normalizePath(option("other", NA))
reps <- as.integer(option("reps", "5"))
out <- option("out", "small-chunked")
all_cases <- unlist(lapply(names(sizes), function(size) {
  paste0(c("full_", "chunked_", "sqlite_", "chunked_"), size,
         c("", "", "", "_guess"))
}))
cases <- strsplit(option("cases", paste(all_cases, collapse = ",")), ",")[[1]]

work <- file.path(root, "build", "bench-small-chunked")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
paths <- file.path(work, paste0("dump-", names(sizes), ".xml"))
if (!all(file.exists(paths))) {
  source(file.path(here, "generate.R"))
  invisible(write_dumps(paths, sizes, ordinary_schema()))
}
names(paths) <- names(sizes)

load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
script <- file.path(here, "small_chunked.R")
calls <- NULL
for (case in cases) {
  path <- paths[[strsplit(case, "_")[[1]][2]]]
  for (rep in seq_len(reps)) {
    for (build in c("this", "other")) {
      lib <- if (build == "this") this else other
      load <- load_average()
      got <- system2("Rscript", c(script, "child", case, path),
                     stdout = TRUE, env = paste0("R_LIBS=", lib))
      seconds <- suppressWarnings(as.numeric(trimws(utils::tail(got, 1))))
      calls <- rbind(calls, data.frame(case = case, build = build, rep = rep,
                                       seconds = seconds, load = load))
      cat(sprintf("%-18s %-5s rep %d: %9.5f s (load %.2f)\n", case, build,
                  rep, seconds, load))
    }
  }
}
medians <- do.call(rbind, lapply(cases, function(case) {
  mine <- calls[calls$case == case, ]
  this_s <- stats::median(mine$seconds[mine$build == "this"])
  other_s <- stats::median(mine$seconds[mine$build == "other"])
  data.frame(case = case, this = this_s, other = other_s,
             ratio = this_s / other_s, load = stats::median(mine$load),
             cores = parallel::detectCores())
}))
print(medians, digits = 3)
results <- file.path(here, "results")
utils::write.table(medians, file.path(results, paste0(out, ".tsv")),
                   sep = "\t", quote = FALSE, row.names = FALSE)
utils::write.table(calls, file.path(results, paste0(out, "-calls.tsv")),
                   sep = "\t", quote = FALSE, row.names = FALSE)
