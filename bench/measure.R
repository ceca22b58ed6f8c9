# What the benchmarks that run each call in a fresh R process share: the
# process's memory as /proc tells it, their flags, the line a child prints
# and how the figures are written.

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

# Prints each case's medians and the figures against their targets, writes
# both to results/<name>.tsv (`--out=` names it otherwise) and every call
# to results/<name>-calls.tsv, and prints the load average and cores.
write_figures <- function(calls, targets, name, here,
                          args = commandArgs(trailingOnly = TRUE)) {
  medians <- stats::aggregate(cbind(seconds, peak_mb, rows, file_gb) ~ case,
                              calls, stats::median, na.action = stats::na.pass)
  print(medians)
  print(targets)
  out_dir <- file.path(here, "results")
  given <- grep("^--out=", args, value = TRUE)
  if (length(given)) name <- sub("^--out=", "", given[1])
  dir.create(out_dir, showWarnings = FALSE)
  utils::write.table(rbind(
    data.frame(figure = paste(medians$case, "seconds"),
               value = medians$seconds, target = NA, met = NA),
    data.frame(figure = paste(medians$case, "peak above the process (MB)"),
               value = medians$peak_mb, target = NA, met = NA),
    targets), file.path(out_dir, paste0(name, ".tsv")), sep = "\t",
    quote = FALSE, row.names = FALSE)
  utils::write.table(calls, file.path(out_dir, paste0(name, "-calls.tsv")),
                     sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("load average %s; %d cores\n",
              paste(readLines("/proc/loadavg"), collapse = " "),
              parallel::detectCores()))
}
