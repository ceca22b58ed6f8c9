# How soon a long call answers the user's Ctrl-C: the time from SIGINT to
# R's prompt, for the cases of tests/testthat/test-interrupts.R (which
# asserts only that the interrupt is taken and R goes on). Each case runs
# in fresh R processes: the call is timed uninterrupted twice, then run
# again and sent SIGINT a fifth of the way in; the child notes the time its
# interrupt handler ran, against the time the signal was sent.
#
#   Rscript bench/interrupts.R [reps]
#
# Writes bench/results/interrupts.tsv: per case, the call's uninterrupted
# time, the median latency and its share of that time, the latencies of
# each rep, and the cores and load average when the case began. Run it
# under flock /tmp/quarnex-bench.lock, as every benchmark here is.

args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
reps <- if (length(args) >= 1) as.integer(args[1]) else 5L
out_file <- file.path(here, "results", "interrupts.tsv")

cases <- list(
  flattening = list(
    setup = "options(quarnex.threads = 1); x <- rep('<t><a_id>12</a_id><b>some text</b><c>more</c></t>', 4e6); x[1] <- paste0('<dump>', x[1]); x <- c(x, '</dump>')",
    call = "process_xml(x)"
  ),
  `flattening on threads` = list(
    setup = "options(quarnex.threads = 4); x <- rep(paste0('<t><a_id>12</a_id><b>', 1:1000, '</b><c>more</c></t>'), 6e3); x[1] <- paste0('<dump>', x[1]); x <- c(x, '</dump>')",
    call = "process_xml(x)"
  ),
  `reading a file on threads` = list(
    setup = "path <- tempfile(); writeLines(c('<dump>', rep('<t><a_id>12</a_id><b>some text</b><c>more</c></t>', 4e6), '</dump>'), path)",
    call = "read_xml_tables(path, threads = 4)"
  ),
  `a typed read on threads` = list(
    setup = "path <- tempfile(); writeLines(c('<dump>', paste0('<t><a>', 1:2e6, '.5</a><b>text ', 1:2e6, '</b><c>T</c></t>'), '</dump>'), path)",
    call = "read_xml_tables(path, threads = 4, types = 'guess')"
  ),
  expansion = list(
    setup = "x <- data.frame(key_id = 1:1000, phase_id = 1L, period_offset = 0L, length = 200000L); options(quarnex.threads = 1)",
    call = "expand_tkey(x)"
  ),
  `expansion on threads` = list(
    setup = "x <- data.frame(key_id = 1:1000, phase_id = 1L, period_offset = 0L, length = 200000L); options(quarnex.threads = 4)",
    call = "expand_tkey(x)"
  )
)

# One interrupted call in a fresh process: its uninterrupted time and the
# seconds from the signal to its interrupt handler (NA where the call
# finished first).
interrupted_once <- function(setup, call) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ready <- file.path(dir, "ready")
  done <- file.path(dir, "done")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(quarnex)",
    setup,
    sprintf("whole <- min(replicate(2, system.time(%s)[['elapsed']]))", call),
    sprintf("writeLines(c(as.character(Sys.getpid()), whole), %s)",
            deparse(paste0(ready, ".part"))),
    sprintf("invisible(file.rename(%s, %s))", deparse(paste0(ready, ".part")),
            deparse(ready)),
    "seen <- tryCatch({",
    paste0("  ", call),
    "  NA_real_",
    "}, interrupt = function(e) as.numeric(Sys.time()))",
    sprintf("writeLines(format(seen, digits = 17), %s)", deparse(done))
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  system2(rscript, c("--vanilla", shQuote(script)), env = env,
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  wait_for <- function(path, seconds) {
    for (i in seq_len(seconds * 200)) {
      if (file.exists(path)) {
        lines <- readLines(path, warn = FALSE)
        if (length(lines)) return(lines)
      }
      Sys.sleep(0.005)
    }
    stop("the child process did not answer: ", path, call. = FALSE)
  }
  started <- wait_for(ready, 300)
  whole <- as.numeric(started[2])
  Sys.sleep(whole / 5)
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(started[1]), tools::SIGINT)
  taken <- as.numeric(wait_for(done, 300))
  c(whole = whole, latency = taken - sent)
}

load_average <- function() {
  if (file.exists("/proc/loadavg")) {
    as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  } else {
    NA_real_
  }
}

rows <- lapply(names(cases), function(name) {
  load <- load_average()
  runs <- vapply(seq_len(reps), function(i) {
    interrupted_once(cases[[name]]$setup, cases[[name]]$call)
  }, c(whole = 0, latency = 0))
  whole <- stats::median(runs["whole", ])
  latency <- stats::median(runs["latency", ], na.rm = TRUE)
  row <- data.frame(
    case = name, whole_s = signif(whole, 3), latency_s = signif(latency, 3),
    latency_share = signif(latency / whole, 3),
    latencies_s = paste(signif(runs["latency", ], 3), collapse = " "),
    cores = parallel::detectCores(), load_average = load
  )
  print(row, row.names = FALSE)
  row
})
result <- do.call(rbind, rows)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
utils::write.table(result, out_file, sep = "\t", quote = FALSE,
                   row.names = FALSE)
cat("load average at the end:", load_average(), "\n")
