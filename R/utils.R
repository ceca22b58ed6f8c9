# Errors raised by the package's R code carry their own classes, so callers
# can tell a missing file from a malformed document.
abort <- function(message, class = NULL, call = sys.call(-1)) {
  stop(structure(
    class = c(class, "quarnex_error", "error", "condition"),
    list(message = message, call = call)
  ))
}
