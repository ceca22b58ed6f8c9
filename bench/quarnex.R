# quarnex as a competitor: the package's own readers, called as a user would.
# Sourced by run.R; run directly, one measured call per process (child.R).

quarnex_read <- function(path) quarnex::read_xml_tables(path)

quarnex_parse <- function(text) quarnex::process_xml(text)

quarnex_expand <- function(runs) quarnex::expand_tkey(runs)

if (sys.nframe() == 0L) {
  here <- dirname(sub("^--file=", "",
                      grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  source(file.path(here, "child.R"))
  loadNamespace("quarnex")
  run_child(here, list(read = quarnex_read, parse = quarnex_parse,
                       expand = quarnex_expand))
}
