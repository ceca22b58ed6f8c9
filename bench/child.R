# One measured call in a fresh R process (run.R starts one per call, under
# /usr/bin/time -v, which reports the whole process's peak resident memory).
#
#   Rscript bench/child.R time   <route> <input file>
#   Rscript bench/child.R alloc  <route> <input file>
#   Rscript bench/child.R size   <route> <input file>
#   Rscript bench/child.R result <route> <input file> <.rds to write>
#   Rscript bench/child.R idle   <route>
#
# "time" prints, one "name<TAB>value" per line:
#   seconds      elapsed time of the call alone: R's startup, loading the
#                route's packages and reading the input are not counted
#   rss_kb       resident memory just before the call (R, the packages, the
#                input)
#   call_peak_kb the peak resident memory during the call; the kernel's
#                high-water mark is reset just before it, so this is the
#                call's own peak on top of rss_kb, not the input's
#   hwm_kb       the process's peak from start to end, as /usr/bin/time
#                reports it, for machines without GNU time
# "alloc" prints mem_alloc_bytes: what bench::mark() counts as allocated by
# R during one call (R's own allocations only, none of the C or C++ heap).
# "size" prints object_size_bytes, the object.size() of the result; "result"
# saves the result, so that routes that cannot share a process (the two
# builds of quarnex) can be compared. "idle" loads the route's packages and
# stops: its peak, from /usr/bin/time, is what an R process holds before it
# does any work.

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "routes.R"))
source_routes(here)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  if (length(line)) as.numeric(gsub("[^0-9]", "", line)) else NA_real_
}

# Writing 5 to clear_refs resets VmHWM to the current RSS (Linux 4.0 on).
reset_peak <- function() {
  tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
route <- args[2]
fun <- prepare_route(route, here)
if (identical(mode, "idle")) {
  cat(sprintf("hwm_kb\t%.0f\n", status_kb("VmHWM")))
  quit(save = "no")
}
input <- route_input(route, args[3])

if (identical(mode, "size")) {
  cat(sprintf("object_size_bytes\t%.0f\n", as.numeric(utils::object.size(
    fun(input)))))
} else if (identical(mode, "result")) {
  saveRDS(fun(input), args[4], compress = FALSE)
} else if (identical(mode, "alloc")) {
  mark <- bench::mark(fun(input), iterations = 1, check = FALSE,
                      filter_gc = FALSE, time_unit = "s")
  cat(sprintf("mem_alloc_bytes\t%.0f\n", as.numeric(mark$mem_alloc)))
} else {
  invisible(gc())
  rss <- status_kb("VmRSS")
  hwm_before <- status_kb("VmHWM")
  was_reset <- reset_peak()
  # Sys.time() counts microseconds, where system.time() rounds to 1 ms.
  start <- Sys.time()
  result <- fun(input)
  seconds <- as.double(Sys.time() - start, units = "secs")
  peak <- if (was_reset) status_kb("VmHWM") else NA_real_
  cat(sprintf("seconds\t%.6f\n", seconds))
  cat(sprintf("rss_kb\t%.0f\n", rss))
  cat(sprintf("call_peak_kb\t%.0f\n", peak - rss))
  cat(sprintf("hwm_kb\t%.0f\n", max(hwm_before, status_kb("VmHWM"))))
}
