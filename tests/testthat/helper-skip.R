# Cases that need large inputs, or whole R processes, are left out of the
# runs under valgrind and the sanitizers, where they would take many minutes.
skip_if_light <- function() {
  if (identical(Sys.getenv("QUARNEX_TEST_LIGHT"), "true")) {
    skip("QUARNEX_TEST_LIGHT is set")
  }
}
