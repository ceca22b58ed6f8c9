# quarnex as it was before the streaming engine: the whole text joined into
# one copy and parsed into one tree, on one thread. It is built from its
# commit in this repository's history into build/bench-old, once (a stamp
# file names the commit built), and its routes load it from there in place
# of build/lib.
#
# The commit is the parent of the engine's first commit, so the figures of
# both engines come from the same checkout and the same compiler. A clone
# without it (shallow, or a tarball without .git) runs the rest of the
# suite and marks the old engine's routes as not run, saying why.

old_engine_commit <- "6a50b58066dc41871ae8a616cb2499676e52e2fb"
old_engine_label <- "quarnex before the streaming engine"

old_engine_dir <- function(here) {
  file.path(dirname(normalizePath(here)), "build", "bench-old")
}

old_engine_lib <- function(here) file.path(old_engine_dir(here), "lib")

old_engine_load <- function(here) {
  loadNamespace("quarnex", lib.loc = old_engine_lib(here))
}

# Builds the old package unless the stamp says it is there. Returns NULL
# when it is ready, else the reason it is not, which run.R prints and
# writes beside the routes it leaves out.
old_engine_build <- function(here) {
  dir <- old_engine_dir(here)
  lib <- old_engine_lib(here)
  stamp <- file.path(dir, "commit")
  if (file.exists(stamp) && identical(readLines(stamp), old_engine_commit) &&
      file.exists(file.path(lib, "quarnex", "DESCRIPTION"))) {
    return(NULL)
  }
  root <- dirname(normalizePath(here))
  short <- substr(old_engine_commit, 1, 7)
  git <- Sys.which("git")
  git_says <- function(...) {
    suppressWarnings(system2(git, c("-C", shQuote(root), ...),
                             stdout = TRUE, stderr = TRUE))
  }
  reason <- NULL
  if (!nzchar(git)) {
    reason <- "git is not installed"
  } else if (!is.null(attr(git_says("rev-parse", "--git-dir"), "status"))) {
    reason <- "the checkout is not a git repository"
  } else if (!is.null(attr(git_says("cat-file", "-e",
                                     paste0(old_engine_commit, "^{commit}")),
                           "status"))) {
    shallow <- identical(git_says("rev-parse", "--is-shallow-repository"),
                         "true")
    reason <- paste0(
      "commit ", short, " is not in this clone's history",
      if (shallow) " (the clone is shallow: `git fetch --unshallow` brings it)")
  }
  if (!is.null(reason)) return(reason)

  cat(sprintf("Building %s (commit %s) into %s ... ", old_engine_label, short,
              dir))
  started <- Sys.time()
  unlink(dir, recursive = TRUE)
  src <- file.path(dir, "src")
  dir.create(src, recursive = TRUE)
  dir.create(lib)
  log <- file.path(dir, "install.log")
  status <- system(sprintf("%s -C %s archive --format=tar %s | tar -x -C %s",
                           shQuote(git), shQuote(root), old_engine_commit,
                           shQuote(src)))
  # Its configure looks for the system's rapidxml header unless told where
  # one is: it gets the header the package now compiles against.
  if (status == 0) {
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "INSTALL", "--no-multiarch",
                        paste0("--library=", shQuote(lib)), shQuote(src)),
                      stdout = log, stderr = log,
                      env = paste0("RAPIDXML_INCLUDE=",
                                   shQuote(rapidxmlr_include())))
  }
  if (status != 0) {
    cat("failed\n")
    if (file.exists(log)) {
      cat(utils::tail(readLines(log), 15), sep = "\n")
    }
    return(sprintf("building commit %s failed (see %s)", short, log))
  }
  writeLines(old_engine_commit, stamp)
  cat(sprintf("%.0f s\n", as.double(Sys.time() - started, units = "secs")))
  NULL
}
