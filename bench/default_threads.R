# Whether the default thread count is the right one: large reads on every
# thread count the machine has, and on the default, once on all its cores
# and once confined to two of them (`taskset -c 0,1`, an emulation of a
# two-core machine), each figure against the best count of its case.
#
#   Rscript bench/default_threads.R [--work=DIR] [--reps=3] [--mb=100,2000]
#                                   [--rows=1e8] [--lib=build/lib]
#                                   [--out=default-threads]  (after make install)
#
# The cases: read_xml_tables() of the dumps (bench/generate.R's ordinary
# ones, kept in DIR, build/bench-threads by default, and written there when
# missing), character and types = "guess"; process_xml() of the 100 MB
# text, both ways; expand_tkey() of a key table of `rows` rows out. Each
# setting of cores runs in a process of its own, and within it the thread
# counts take turns, in an order that turns round from one rep to the next,
# with gc() before each call; a figure is the median over the reps.
#
# Writes bench/results/default-threads.tsv (every median, with the
# default count as quarnex_threads() gives it, of which a read left to the
# default takes at most 8, the load average as its case began, and its
# ratio to the best count of its case) and bench/results/default-threads-calls.tsv
# (every call), and prints the default's ratios; --out= names the files
# otherwise.

here <- local({
  file <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file)) dirname(sub("^--file=", "", file[1])) else "bench"
})
source(file.path(here, "generate.R"))
source(file.path(here, "measure.R"))

args <- commandArgs(trailingOnly = TRUE)
text_of <- function(flag, default) {
  given <- grep(paste0("^--", flag, "="), args, value = TRUE)
  if (length(given)) sub("^[^=]*=", "", given[1]) else default
}

# --lib= measures another build, one installed elsewhere.
lib <- normalizePath(text_of("lib", file.path(here, "..", "build", "lib")),
                     mustWork = FALSE)
if (dir.exists(file.path(lib, "quarnex"))) .libPaths(c(lib, .libPaths()))

load_average <- function() {
  if (file.exists("/proc/loadavg"))
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
  else NA_character_
}

# The counts a setting of cores tries: up to the cores it has, and the
# default (NA), which the option left unset gives.
counts_for <- function(cores) {
  wanted <- if (cores <= 2) c(1L, 2L) else c(1L, 2L, 4L, 6L, 8L, 12L, 15L)
  c(wanted[wanted <= max(cores, 2L)], NA_integer_)
}

# One call of `case` on `threads` (NA: the default), in seconds.
time_call <- function(case, threads, inputs) {
  old <- options(quarnex.threads = if (!is.na(threads)) threads)
  on.exit(options(old))
  gc()
  start <- Sys.time()
  out <- switch(case$route,
    read_xml_tables = quarnex::read_xml_tables(case$path, types = case$types),
    process_xml = quarnex::process_xml(inputs$text, types = case$types),
    expand_tkey = quarnex::expand_tkey(inputs$runs))
  seconds <- as.double(Sys.time() - start, units = "secs")
  rm(out)
  seconds
}

child <- function() {
  cases <- readRDS(text_of("cases", NA))
  reps <- as.integer(text_of("reps", "3"))
  invisible(loadNamespace("quarnex"))
  cores <- quarnex_cores()
  counts <- counts_for(cores)
  default <- quarnex::quarnex_threads()
  calls <- NULL
  for (case in cases) {
    inputs <- list()
    if (case$route == "process_xml")
      inputs$text <- readChar(case$path, file.size(case$path), useBytes = TRUE)
    if (case$route == "expand_tkey")
      inputs$runs <- generate_runs(round(case$rows / 12))
    load <- load_average()
    message(sprintf("%d cores: %s (load %s)", cores, case$name, load))
    for (r in seq_len(reps)) {
      order <- (seq_along(counts) + r - 2L) %% length(counts) + 1L
      for (k in order) {
        calls <- rbind(calls, data.frame(
          cores = cores, case = case$name, rep = r,
          threads = if (is.na(counts[k])) "default" else counts[k],
          default = default, load = load,
          seconds = time_call(case, counts[k], inputs)))
      }
    }
  }
  saveRDS(calls, text_of("calls", NA))
}

# The cores this process may run on: nproc counts those it is bound to.
quarnex_cores <- function() {
  if (nzchar(Sys.which("nproc")))
    return(as.integer(system2("nproc", stdout = TRUE)))
  parallel::detectCores()
}

main <- function() {
  work <- text_of("work", file.path(here, "..", "build", "bench-threads"))
  dir.create(work, recursive = TRUE, showWarnings = FALSE)
  mb <- as.numeric(strsplit(text_of("mb", "100,2000"), ",")[[1]])
  rows <- value_of("rows", 1e8)
  reps <- value_of("reps", 3)
  paths <- file.path(work, sprintf("dump-%gMB.xml", mb))
  if (!all(file.exists(paths)))
    write_dumps(paths, mb * 1e6, ordinary_schema())
  cases <- list()
  for (i in seq_along(mb)) for (types in c("character", "guess")) {
    cases[[length(cases) + 1]] <- list(
      name = sprintf("read_xml_tables %g MB %s", mb[i], types),
      route = "read_xml_tables", path = paths[i], types = types)
    # One R string holds at most 2^31 - 1 bytes.
    if (mb[i] <= 200)
      cases[[length(cases) + 1]] <- list(
        name = sprintf("process_xml %g MB %s", mb[i], types),
        route = "process_xml", path = paths[i], types = types)
  }
  cases[[length(cases) + 1]] <- list(
    name = sprintf("expand_tkey %g rows", rows), route = "expand_tkey",
    rows = rows)
  case_file <- tempfile("quarnex-default-threads-", fileext = ".rds")
  saveRDS(cases, case_file)
  on.exit(unlink(case_file))
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- normalizePath(file.path(here, "default_threads.R"))
  settings <- list(all = character(), two = c("-c", "0,1"))
  calls <- NULL
  for (s in names(settings)) {
    if (s == "two" && !nzchar(Sys.which("taskset"))) next
    out <- tempfile("quarnex-default-threads-", fileext = ".rds")
    child_args <- c("--vanilla", script, "--child",
                    paste0("--cases=", case_file), paste0("--reps=", reps),
                    paste0("--calls=", out), paste0("--lib=", lib))
    status <- if (length(settings[[s]]))
      system2("taskset", c(settings[[s]], rscript, child_args))
    else system2(rscript, child_args)
    if (status != 0 || !file.exists(out))
      stop("the child on ", s, " cores failed")
    calls <- rbind(calls, readRDS(out))
    unlink(out)
  }
  medians <- stats::aggregate(seconds ~ cores + case + threads + default,
                              calls, stats::median)
  medians$load <- calls$load[match(paste(medians$cores, medians$case),
                                   paste(calls$cores, calls$case))]
  counted <- medians$threads != "default"
  best <- stats::aggregate(seconds ~ cores + case, medians[counted, ], min)
  names(best)[3] <- "best"
  medians <- merge(medians, best)
  medians$over_best <- medians$seconds / medians$best
  medians <- medians[order(-medians$cores, medians$case,
                           suppressWarnings(as.integer(medians$threads))), ]
  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  shown <- medians
  shown$seconds <- signif(shown$seconds, 3)
  shown$best <- signif(shown$best, 3)
  shown$over_best <- round(shown$over_best, 3)
  name <- text_of("out", "default-threads")
  utils::write.table(shown, file.path(out_dir, paste0(name, ".tsv")),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  utils::write.table(calls, file.path(out_dir, paste0(name, "-calls.tsv")),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  print(shown, row.names = FALSE)
  cat(sprintf("\nthe default over the best count (target at most 1.1), %d reps:\n",
              reps))
  print(shown[shown$threads == "default",
              c("cores", "case", "default", "seconds", "best", "over_best")],
        row.names = FALSE)
}

if ("--child" %in% args) child() else main()
