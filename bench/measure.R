# What the benchmarks that run each call in a fresh R process share: the
# process's memory as /proc tells it, their flags, the line a child prints,
# how the figures are written, and a PostgreSQL server of their own.

# A field of /proc/self/status in kB: VmRSS, the memory now, or VmHWM, the
# high-water mark since "5" was written to /proc/self/clear_refs.
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# The number given as --flag=value among the script's arguments, else
# `default`.
value_of <- function(flag, default, args = commandArgs(trailingOnly = TRUE)) {
  given <- grep(paste0("^--", flag, "="), args, value = TRUE)
  if (length(given)) as.numeric(sub("^[^=]*=", "", given[1])) else default
}

# The seconds, peak (MB) and rows of the line "case\tseconds\tpeak\trows"
# that a child printed last, all NA where it printed no such line (it
# failed).
child_figures <- function(out, case) {
  fields <- if (length(out)) strsplit(out[length(out)], "\t")[[1]]
  if (length(fields) != 4 || fields[1] != case) fields <- c(case, NA, NA, NA)
  list(seconds = as.numeric(fields[2]), peak_mb = as.numeric(fields[3]),
       rows = as.numeric(fields[4]))
}

# The median of `column` over the calls of `case`, NA where it has none.
case_median <- function(calls, case, column) {
  x <- calls[calls$case == case, column]
  if (length(x)) stats::median(x) else NA_real_
}

# Writes `figures` to results/<name>.tsv and every call to
# results/<name>-calls.tsv, and prints the load average and cores.
write_results <- function(figures, calls, name, here) {
  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  utils::write.table(figures, file.path(out_dir, paste0(name, ".tsv")),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  utils::write.table(calls, file.path(out_dir, paste0(name, "-calls.tsv")),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("load average %s; %d cores\n",
              paste(readLines("/proc/loadavg"), collapse = " "),
              parallel::detectCores()))
}

# Prints each case's medians and the figures against their targets, and
# writes both, with every call, by write_results() under `name` (`--out=`
# names it otherwise).
write_figures <- function(calls, targets, name, here,
                          args = commandArgs(trailingOnly = TRUE)) {
  medians <- stats::aggregate(cbind(seconds, peak_mb, rows, file_gb) ~ case,
                              calls, stats::median, na.action = stats::na.pass)
  print(medians)
  print(targets)
  given <- grep("^--out=", args, value = TRUE)
  if (length(given)) name <- sub("^--out=", "", given[1])
  write_results(rbind(
    data.frame(figure = paste(medians$case, "seconds"),
               value = medians$seconds, target = NA, met = NA),
    data.frame(figure = paste(medians$case, "peak above the process (MB)"),
               value = medians$peak_mb, target = NA, met = NA),
    targets), calls, name, here)
}

# A throw-away PostgreSQL server, as the tests start theirs
# (tests/testthat/helper-postgres.R): initdb in a temporary folder, run by
# nobody when R runs as root (PostgreSQL refuses root), on a Unix socket in
# that folder, fsync off; `settings` are more of the server's -c options.
# Stopped when R exits, after an error too: a script has no frame for
# on.exit(). Gives the folder, which is the host to connect to.
start_postgres <- function(prefix, settings = character()) {
  bins <- Sys.glob("/usr/lib/postgresql/*/bin")
  bins <- bins[file.exists(file.path(bins, "initdb"))]
  if (!length(bins)) {
    stop("no PostgreSQL server (sh tools/install-deps postgres)")
  }
  bin <- bins[order(numeric_version(basename(dirname(bins))),
                    decreasing = TRUE)][1]
  runner <- if (Sys.info()[["effective_user"]] == "root") {
    c("runuser", "-u", "nobody", "--")
  } else character()
  server <- tempfile(prefix, tmpdir = dirname(tempdir()))
  dir.create(server, mode = "0755")
  if (length(runner)) system2("chown", c("nobody", server))
  run <- function(program, ...) {
    command <- c(runner, file.path(bin, program), ...)
    status <- system2(command[1], shQuote(command[-1]),
                      stdout = file.path(server, "out"),
                      stderr = file.path(server, "out"))
    if (!identical(status, 0L)) {
      stop(program, " failed: ", paste(readLines(file.path(server, "out")),
                                       collapse = " "))
    }
  }
  data <- file.path(server, "data")
  run("initdb", "-D", data, "-A", "trust", "-U", "postgres", "--no-sync",
      "-E", "UTF8", "--locale=C")
  options <- paste(c(sprintf("-k %s -c listen_addresses='' -c fsync=off",
                             server), sprintf("-c %s", settings)),
                   collapse = " ")
  run("pg_ctl", "-D", data, "-o", options, "-l", file.path(server, "log"),
      "-w", "start")
  stopper <- new.env()
  reg.finalizer(stopper, function(e) {
    run("pg_ctl", "-D", data, "-m", "fast", "-w", "stop")
    unlink(server, recursive = TRUE)
  }, onexit = TRUE)
  assign(paste0(".postgres_stopper_", basename(server)), stopper,
         envir = globalenv())
  server
}
