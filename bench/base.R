# The plain base R way to expand a key table: rep.int() repeats each run's
# key and phase, sequence() counts its periods. It gives the data frame that
# expand_tkey() gives, empty runs and NA offsets included.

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
