# Errors raised by the package's R code carry their own classes, so callers
# can tell a missing file from a malformed document. Most are checks of
# the arguments, which is what an error of no other kind is.
abort <- function(message, class = "quarnex_error_argument",
                  call = sys.call(-1)) {
  stop(structure(
    class = c(class, "quarnex_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

# NULL leaves the choice to the option quarnex.threads and its default.
check_threads <- function(threads, call = sys.call(-1)) {
  if (is.null(threads)) {
    return(invisible())
  }
  if (!is.numeric(threads) || is.factor(threads) || length(threads) != 1 ||
      is.na(threads) || !is.finite(threads) || threads < 1 ||
      threads != trunc(threads)) {
    abort("`threads` must be a whole number of at least 1", call = call)
  }
  invisible()
}

check_tables <- function(tables, call) {
  if (!is.null(tables) &&
      (!is.character(tables) || anyNA(tables) || anyDuplicated(tables))) {
    abort("`tables` must be NULL or the names of tables, each once",
          call = call)
  }
}

check_missing <- function(missing, call) {
  # The default, as it stands, first: the full check costs a few
  # microseconds, which a small file's read notices.
  if (!identical(missing, c("fill", "na")) &&
      (!is.character(missing) || !length(missing) ||
         !missing[1] %in% c("fill", "na") || length(missing) > 1)) {
    abort("`missing` must be \"fill\" or \"na\"", call = call)
  }
}

# The message for tables asked for that a read does not hold: `where` they
# were looked for ("not in file 'x'"), and `whose` tables the rest lists.
lacking_tables <- function(lacking, present, where, whose) {
  listed <- function(x) paste0("'", x, "'", collapse = ", ")
  sprintf(
    "%s %s %s %s; %s tables: %s",
    if (length(lacking) == 1) "table" else "tables", listed(lacking),
    if (length(lacking) == 1) "is" else "are", where, whose,
    if (length(present)) listed(present) else "none"
  )
}
