# One measured call in a fresh R process. run.R starts a process per call,
# under /usr/bin/time -v when the machine has it, so the peak resident memory
# it reports is that of the whole process: R's heap, the XML parser's own
# allocations and the C++ buffers alike, which R's allocation counters miss.
#
#   Rscript bench/<competitor>.R read <dump.xml>
#   Rscript bench/<competitor>.R parse <dump.xml>   (the text, from memory)
#   Rscript bench/<competitor>.R expand <n_runs> <seed>
#   Rscript bench/<competitor>.R idle            (loads everything, no call)
#
# Prints "seconds", the elapsed time of the call alone (startup, package
# loading and input generation excluded), and "vmhwm_kb", the process's peak
# resident memory as the kernel counts it, for machines without GNU time.

run_child <- function(here, tasks) {
  args <- commandArgs(trailingOnly = TRUE)
  task <- args[1]
  if (identical(task, "idle")) {
    report_child(NA_real_)
    return(invisible())
  }
  if (!task %in% names(tasks)) {
    stop("unknown task '", task, "'; this competitor does: ",
         paste(names(tasks), collapse = ", "))
  }
  input <- switch(task,
    read = args[2],
    parse = readChar(args[2], file.size(args[2]), useBytes = TRUE),
    expand = {
      source(file.path(here, "generate.R"))
      generate_runs(as.integer(args[2]), seed = as.integer(args[3]))
    }
  )
  fun <- tasks[[task]]
  gc()
  # Sys.time() counts microseconds, where system.time() rounds to 1 ms.
  start <- Sys.time()
  result <- fun(input)
  seconds <- as.double(Sys.time() - start, units = "secs")
  report_child(seconds)
  invisible(result)
}

report_child <- function(seconds) {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) "")
  hwm <- sub("^VmHWM:\\s*([0-9]+).*$", "\\1",
             grep("^VmHWM:", status, value = TRUE))
  cat(sprintf("seconds\t%.6f\n", seconds))
  cat(sprintf("vmhwm_kb\t%s\n", if (length(hwm)) hwm else "NA"))
}
