# Expansion the data.table way: each run's row repeated `length` times by
# an integer subscript, which data.table gathers in C; the periods come
# from base R's sequence(), which was faster here than data.table's own
# rowid() within each run (0.37 s against 0.84 s for 10 million rows).
#
# data.table runs its loops on several threads; it is held to one here, as
# its default (half the cores) is on a two-core machine. The like-for-like
# comparison is with expand_tkey() on one thread.

datatable_expand <- function(runs) {
  data.table::setDTthreads(1L)
  dt <- data.table::as.data.table(runs)
  out <- dt[rep.int(seq_len(.N), length),
            list(key = key_id, phase_id = phase_id)]
  from <- dt$period_offset + 1L
  # sequence() refuses NA starts; those runs get NA periods afterwards.
  unknown <- is.na(from)
  if (any(unknown)) from[unknown] <- 1L
  out[, period_id := sequence(dt$length, from = from)]
  if (any(unknown)) out[rep.int(unknown, dt$length), period_id := NA_integer_]
  data.table::setDF(out)
  out
}
