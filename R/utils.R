# Errors raised by the package's R code carry their own classes, so callers
# can tell a missing file from a malformed document.
abort <- function(message, class = NULL, call = sys.call(-1)) {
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
