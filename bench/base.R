# The plain base R way to expand a key table, the baseline for expand_tkey():
# rep.int() repeats each run's key and phase, sequence() counts its periods.
# It gives the identical data frame, empty runs and NA offsets included.

base_expand <- function(runs) {
  n <- runs$length
  from <- runs$period_offset + 1L
  unknown <- is.na(from)
  # sequence() refuses NA starts; those runs get NA periods afterwards.
  if (any(unknown)) from[unknown] <- 1L
  period <- sequence(n, from = from)
  if (any(unknown)) period[rep.int(unknown, n)] <- NA_integer_
  data.frame(
    key = rep.int(runs$key_id, n),
    phase_id = rep.int(runs$phase_id, n),
    period_id = period
  )
}

if (sys.nframe() == 0L) {
  here <- dirname(sub("^--file=", "",
                      grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "child.R"))
  run_child(here, list(expand = base_expand))
}
