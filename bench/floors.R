# The floors of floors.cpp, built once with Rcpp::sourceCpp() into
# build/bench-cpp and loaded from there by every later process, so that no
# measured process compiles anything.

floors_build <- function(here) {
  cpp <- file.path(here, "floors.cpp")
  cache <- file.path(dirname(normalizePath(here)), "build", "bench-cpp")
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  # The package's configure looks in the same places for the header; NDEBUG
  # is set for the package too (src/Makevars.in).
  dirs <- c(Sys.getenv("RAPIDXML_INCLUDE"), "/usr/include/rapidxml",
            "/usr/local/include/rapidxml", "/opt/homebrew/include/rapidxml",
            "/opt/local/include/rapidxml", "/usr/include", "/usr/local/include")
  dirs <- dirs[nzchar(dirs) & file.exists(file.path(dirs, "rapidxml.hpp"))]
  if (!length(dirs)) stop("the rapidxml headers are not installed")
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(dirs[1]), " -DNDEBUG"))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else
    Sys.setenv(PKG_CPPFLAGS = old))
  Rcpp::sourceCpp(cpp, cacheDir = cache, env = globalenv())
}
