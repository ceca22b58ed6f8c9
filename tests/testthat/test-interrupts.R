# A user who presses Ctrl-C during a long call must get R's interrupt, not
# a crash or a hang, and a session that goes on working. Each case runs in
# its own R process: the call is made twice to see how long it runs, then
# again, and SIGINT is sent a fifth of the way in. What the test asserts is
# what happened: the interrupt was taken, no thread of the call is left,
# and the session answers the next call. How soon the call answered depends
# on what else the machine runs, and is measured in bench/interrupts.R.

# The threads of the process: the calling one and any that are left.
thread_count_code <- paste(
  "threads <- function() if (dir.exists('/proc/self/task'))",
  "length(list.files('/proc/self/task')) else NA_integer_"
)

run_interrupted <- function(setup, call) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ready <- file.path(dir, "ready")
  done <- file.path(dir, "done")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(quarnex)",
    thread_count_code,
    setup,
    sprintf("whole <- min(replicate(2, system.time(%s)[['elapsed']]))", call),
    "before <- threads()",
    sprintf("writeLines(c(as.character(Sys.getpid()), whole), %s)", deparse(ready)),
    # Were the signal late, the calls after the first take it, so that the
    # outcome never hangs on the machine's load.
    "seen <- tryCatch({",
    sprintf("  for (i in 1:3) %s", call),
    "  'finished'",
    "}, interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    # A joined thread can stay listed until the system has reaped it.
    "for (i in 1:100) if (identical(threads(), before)) break else Sys.sleep(0.01)",
    "left <- identical(threads(), before)",
    # The session goes on: the same kind of call works again at once.
    "after <- identical(process_xml('<r><t><a_id>7</a_id></t></r>')$t$a_id, 7L)",
    sprintf("writeLines(as.character(c(seen, left, after)), %s)", deparse(done))
  ), script)

  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  system2(rscript, c("--vanilla", shQuote(script)), env = env,
          stdout = FALSE, stderr = FALSE, wait = FALSE)

  wait_for <- function(path, seconds) {
    for (i in seq_len(seconds * 20)) {
      if (file.exists(path) && length(readLines(path, warn = FALSE)) > 0) {
        return(readLines(path, warn = FALSE))
      }
      Sys.sleep(0.05)
    }
    NULL
  }
  started <- wait_for(ready, 300)
  if (length(started) != 2) return("the child process did not start")
  pid <- as.integer(started[1])
  Sys.sleep(as.numeric(started[2]) / 5)
  tools::pskill(pid, tools::SIGINT)
  out <- wait_for(done, 300)
  if (is.null(out)) {
    tools::pskill(pid, tools::SIGKILL)
    return("the child process did not answer")
  }
  out
}

test_that("a user interrupt ends a long call as R's interrupt, and R goes on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_light()

  cases <- list(
    flattening = list(
      setup = "options(quarnex.threads = 1); x <- rep('<t><a_id>12</a_id><b>some text</b><c>more</c></t>', 4e6); x[1] <- paste0('<dump>', x[1]); x <- c(x, '</dump>')",
      call = "process_xml(x)"
    ),
    # The workers parse while the calling thread scans and waits; it must
    # still answer, stop them and leave nothing running.
    `flattening on threads` = list(
      setup = "options(quarnex.threads = 4); x <- rep(paste0('<t><a_id>12</a_id><b>', 1:1000, '</b><c>more</c></t>'), 6e3); x[1] <- paste0('<dump>', x[1]); x <- c(x, '</dump>')",
      call = "process_xml(x)"
    ),
    `reading a file on threads` = list(
      setup = "path <- tempfile(); writeLines(c('<dump>', rep('<t><a_id>12</a_id><b>some text</b><c>more</c></t>', 4e6), '</dump>'), path)",
      call = "read_xml_tables(path, threads = 4)"
    ),
    # The columns are filled on the workers while the calling thread makes
    # the strings, which are most of the call here.
    `a typed read on threads` = list(
      setup = "path <- tempfile(); writeLines(c('<dump>', paste0('<t><a>', 1:2e6, '.5</a><b>text ', 1:2e6, '</b><c>T</c></t>'), '</dump>'), path)",
      call = "read_xml_tables(path, threads = 4, types = 'guess')"
    ),
    # The next part is read on threads while the callback runs in R: the
    # interrupt is R's, and the read's threads are joined as it unwinds.
    `a chunked read on threads, in its callback` = list(
      setup = "path <- tempfile(); writeLines(c('<dump>', rep('<t><a_id>12</a_id><b>some text</b><c>more</c></t>', 1e6), '</dump>'), path); options(quarnex.test_part_bytes = 2e6)",
      call = "read_xml_tables_chunked(path, function(...) Sys.sleep(0.01), chunk_rows = 5000, threads = 4)"
    ),
    expansion = list(
      setup = "x <- data.frame(key_id = 1:1000, phase_id = 1L, period_offset = 0L, length = 200000L); options(quarnex.threads = 1)",
      call = "expand_tkey(x)"
    ),
    # The calling thread answers while the workers fill their shares.
    expansion_on_threads = list(
      setup = "x <- data.frame(key_id = 1:1000, phase_id = 1L, period_offset = 0L, length = 200000L); options(quarnex.threads = 4)",
      call = "expand_tkey(x)"
    )
  )
  for (name in names(cases)) {
    out <- run_interrupted(cases[[name]]$setup, cases[[name]]$call)
    # The interrupt, no thread left running, and a session that answers.
    expect_identical(out, c("interrupt", "TRUE", "TRUE"), label = name)
  }
})
