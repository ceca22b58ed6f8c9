# Two builds of quarnex paired call by call in one process: the one in
# build/lib against another, a build of an earlier commit, say, to tell
# whether a change to the engine made it slower. Both are called quarnex,
# so the other build's library is loaded under another name with dyn.load(),
# as paired.R loads the old engine's, and each build is called through its
# own entry points: process_xml() through quarnex_process_xml, and
# read_xml_tables() through quarnex_read_xml with the arguments this build's
# R code makes, which the other build must take too.
#
#   Rscript bench/builds.R <library of the other build> [--reps=15] [--large]
#
# For instance, with the parent commit built into build/lib-before:
#   git worktree add /tmp/before HEAD~1
#   R CMD INSTALL --library=build/lib-before /tmp/before
#   Rscript bench/builds.R build/lib-before
#
# The cases, on the default threads and on one: process_xml() of the
# ordinary dumps of 10 KB, 100 KB and 1 MB (each side called over and over
# for at least 50 ms, as in paired.R) and of 100 MB, and read_xml_tables()
# of the 100 MB file; with --large, read_xml_tables() of a 2 GB file too
# (default threads only). The two sides take turns at going first; each
# figure is the median over the pairs of this build's time over the other's,
# with its quartiles. Writes bench/results/builds.tsv. The dumps stay in
# build/bench-builds for the next run. With --typed, the cases are instead
# process_xml() of the dumps up to 100 MB with the types xml_types_of() gives
# their guessed read, through quarnex_read_text as process_xml() calls it,
# and the figures go to bench/results/builds-typed.tsv.

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)
other_lib <- args[!startsWith(args, "--")][1]
if (is.na(other_lib)) stop("give the library of the other build")
reps <- as.integer(sub("^--reps=", "", c(grep("^--reps=", args, value = TRUE), "--reps=15")[1]))
large <- "--large" %in% args
typed <- "--typed" %in% args

.libPaths(c(file.path(here, "..", "build", "lib"), .libPaths()))
suppressMessages(library(quarnex))
source(file.path(here, "generate.R"))

# The other build's library under another name. GNU unique symbols are
# shared between libraries whatever the flags they are loaded with: those
# the two share must be constants that both hold alike.
other_so <- file.path(tempdir(), "quarnex_other.so")
if (!file.copy(file.path(other_lib, "quarnex", "libs", "quarnex.so"), other_so)) {
  stop("no build of quarnex in ", other_lib)
}
this_so <- file.path(system.file(package = "quarnex"), "libs", "quarnex.so")
readelf <- Sys.which("readelf")
if (nzchar(readelf)) {
  unique_symbols <- function(so) {
    fields <- strsplit(trimws(system2(readelf, c("--dyn-syms", "-W", shQuote(so)),
                                      stdout = TRUE)), "[[:space:]]+")
    kept <- vapply(fields, function(f) {
      length(f) >= 8 && f[5] == "UNIQUE" && f[7] != "UND"
    }, TRUE)
    vapply(fields[kept], `[`, "", 8)
  }
  shared <- intersect(unique_symbols(other_so), unique_symbols(this_so))
  # rapidxml's character classes and empty string, libstdc++'s digits and
  # its tag of make_shared, the dictionary's constant first offset.
  harmless <- grepl(paste0("lookup_tables|_ZZN8rapidxml8xml_baseIcE7nullstr|",
                           "__to_chars_10_impl|_Sp_make_shared_tag|",
                           "value_dictionary12first_record"), shared)
  if (any(!harmless)) {
    stop("the builds share the unique symbols ",
         paste(shared[!harmless], collapse = ", "), call. = FALSE)
  }
}
dll <- dyn.load(other_so, local = TRUE, now = TRUE)
entry <- list(
  this = list(text = getNativeSymbolInfo("quarnex_process_xml", "quarnex"),
              read = getNativeSymbolInfo("quarnex_read_xml", "quarnex")),
  other = list(text = getNativeSymbolInfo("quarnex_process_xml", dll),
               read = getNativeSymbolInfo("quarnex_read_xml", dll))
)
if (typed) {
  entry$this$typed <- getNativeSymbolInfo("quarnex_read_text", "quarnex")
  entry$other$typed <- getNativeSymbolInfo("quarnex_read_text", dll)
}
# The options process_xml(text, types = types) gives quarnex_read_text.
typed_options <- function(types) {
  call <- quote(process_xml())
  setting <- quarnex:::types_setting(types, enc2native, call)
  c(quarnex:::typed_options(quarnex:::engine_setting(setting), call),
    list(attributes = FALSE, n_max = NULL, col_select = NULL))
}
read_file <- function(build, path) {
  fields <- quarnex:::dump_fields(path, NULL, 8L * 1024L^2, quote(read()))$fields
  .Call(entry[[build]]$read, fields$read, fields$on_error, c(list(
    threads = NULL, tables = NULL, na = FALSE, listing = FALSE,
    progress = NULL), fields))
}

work <- file.path(here, "..", "build", "bench-builds")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
sizes <- c(10e3, 100e3, 1e6, 100e6, if (large) 2e9)
paths <- file.path(work, sprintf("dump-%g.xml", sizes))
if (!all(file.exists(paths))) write_dumps(paths, sizes, ordinary_schema())

seconds_of <- function(f, n) {
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) f()
  (proc.time()[["elapsed"]] - started) / n
}
# Pairs of this build's time and the other's, each side run `n` times.
pairs <- function(calls, n, count) {
  t(vapply(seq_len(count), function(i) {
    invisible(gc())
    if (i %% 2 == 1) {
      this <- seconds_of(calls$this, n)
      other <- seconds_of(calls$other, n)
    } else {
      other <- seconds_of(calls$other, n)
      this <- seconds_of(calls$this, n)
    }
    c(this = this, other = other)
  }, c(this = 0, other = 0)))
}

rows <- NULL
for (threads in list(NULL, 1L)) {
  options(quarnex.threads = threads)
  for (k in seq_along(sizes)) {
    path <- paths[k]
    small <- sizes[k] <= 1e6
    routes <- if (sizes[k] > 1e9) "read_xml_tables" else
      if (small) "process_xml" else c("process_xml", "read_xml_tables")
    if (typed) {
      if (sizes[k] > 1e9) next
      routes <- "process_xml_typed"
    }
    if (sizes[k] > 1e9 && !is.null(threads)) next
    for (route in routes) {
      calls <- if (route == "process_xml") {
        text <- readChar(path, file.size(path), useBytes = TRUE)
        list(this = function() .Call(entry$this$text, text),
             other = function() .Call(entry$other$text, text))
      } else if (route == "process_xml_typed") {
        text <- readChar(path, file.size(path), useBytes = TRUE)
        options <- typed_options(xml_types_of(process_xml(text, types = "guess")))
        list(this = function() .Call(entry$this$typed, text, options),
             other = function() .Call(entry$other$typed, text, options))
      } else {
        list(this = function() read_file("this", path),
             other = function() read_file("other", path))
      }
      if (!identical(calls$this(), calls$other())) {
        stop("the builds give different results for ", route, " of ", path)
      }
      n <- 1
      if (small) while (seconds_of(calls$this, n) * n < 0.05) n <- n * 2
      count <- if (small) 21L else if (sizes[k] > 1e9) max(3L, reps %/% 2L) else reps
      got <- pairs(calls, n, count)
      ratio <- got[, "this"] / got[, "other"]
      row <- data.frame(
        route = route, size = sprintf("%g MB", sizes[k] / 1e6),
        threads = if (is.null(threads)) "default" else as.character(threads),
        ratio = stats::median(ratio), q1 = stats::quantile(ratio, 0.25, names = FALSE),
        q3 = stats::quantile(ratio, 0.75, names = FALSE),
        this_s = stats::median(got[, "this"]), other_s = stats::median(got[, "other"]),
        pairs = count, calls_a_side = n, load_1min = as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
      )
      print(row, row.names = FALSE)
      rows <- rbind(rows, row)
      rm(calls)
    }
  }
}
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)
utils::write.table(rows, file.path(out_dir, if (typed) "builds-typed.tsv"
                                            else "builds.tsv"), sep = "\t",
                   quote = FALSE, row.names = FALSE)
cat(sprintf("this build / the other's; load average %s; %d cores\n",
            paste(readLines("/proc/loadavg"), collapse = " "),
            parallel::detectCores()))
