# The floors of floors.cpp, built once with Rcpp::sourceCpp() into
# build/bench-cpp and loaded from there by every later process, so that no
# measured process compiles anything.

floors_build <- function(here) {
  cpp <- file.path(here, "floors.cpp")
  cache <- file.path(dirname(normalizePath(here)), "build", "bench-cpp")
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  # The package's own header, from rapidxmlr, and its NDEBUG (src/Makevars).
  include <- rapidxmlr_include()
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include), " -DNDEBUG"))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else
    Sys.setenv(PKG_CPPFLAGS = old))
  Rcpp::sourceCpp(cpp, cacheDir = cache, env = globalenv())
}

# The directory of rapidxmlr's rapidxml.hpp, which the package and every
# build of the bench compile against.
rapidxmlr_include <- function() {
  include <- system.file("include", package = "rapidxmlr")
  if (!file.exists(file.path(include, "rapidxml.hpp"))) {
    stop("rapidxmlr is not installed (tools/install-deps installs it)")
  }
  include
}
