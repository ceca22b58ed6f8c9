# Dumps with one long stretch between their records: a comment, a
# processing instruction, a DOCTYPE, a run of white space, and, for
# comparison, text directly inside the root, which makes a record. Each is
# read by read_xml_tables() from a gzip file (R's connection, on the calling
# thread) and from a plain file (read ahead on a thread of its own), one
# call per fresh R process, and its peak memory is set against an idle R
# process that has loaded quarnex.
#
#   Rscript bench/stretch.R [--mb=256,1024] [--reps=3] [--work=DIR]
#
# The records before and after the stretch are a few MB of generate.R's
# ordinary schema, so that the read has tables to make and threads to
# start. A call's peak is the process's resident high-water mark (GNU time's
# "Maximum resident set size") less the median of three idle processes;
# the target is 100 MB above idle. Writes bench/results/stretch.tsv (the
# medians and targets) and stretch-calls.tsv (every call). The dumps stay in
# the work directory (build/bench-stretch) for the next run.

here <- dirname(sub("^--file=", "",
                    grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
args <- commandArgs(trailingOnly = TRUE)

if (identical(args[1], "child")) {
  suppressMessages(library(quarnex))
  if (args[2] != "idle") {
    started <- proc.time()[["elapsed"]]
    x <- read_xml_tables(args[3], progress = FALSE)
    seconds <- proc.time()[["elapsed"]] - started
    cat(sprintf("%.3f\t%.0f\n", seconds, sum(vapply(x, nrow, 0L))))
  }
  quit(save = "no")
}

value_of <- function(flag, default) {
  given <- grep(paste0("^--", flag, "="), args, value = TRUE)
  if (length(given)) sub("^[^=]*=", "", given[1]) else default
}
sizes_mb <- as.numeric(strsplit(value_of("mb", "256,1024"), ",")[[1]])
reps <- as.numeric(value_of("reps", "3"))
work <- value_of("work", file.path(here, "..", "build", "bench-stretch"))
dir.create(work, showWarnings = FALSE, recursive = TRUE)

source(file.path(here, "generate.R"))

# A stretch of `bytes`, written in pieces of about 8 MB: its opening, a body
# of lines that hold nothing the stretch would end at, and its closing.
stretches <- list(
  comment = c("<!-- ", "a note on the tariffs of the year, kept with the dump\n", " -->"),
  pi = c("<?note ", "a note on the tariffs of the year, kept with the dump\n", " ?>"),
  doctype = c("<!DOCTYPE dump [\n", "<!-- a note on the tariffs of the year -->\n", "]>"),
  space = c("", "                                                              \n", ""),
  text = c("", "a note on the tariffs of the year, kept with the dump\n", "")
)

records_text <- local({
  text <- NULL
  function() {
    if (is.null(text)) {
      path <- tempfile(fileext = ".xml")
      write_dumps(path, 4e6, ordinary_schema())
      text <<- readChar(path, file.size(path), useBytes = TRUE)
      unlink(path)
    }
    text
  }
})

write_dump <- function(path, kind, mb, compress) {
  text <- records_text()
  head <- "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
  open <- "<dump>\n"
  close_root <- "</dump>\n"
  body <- substr(text, nchar(head) + nchar(open) + 1,
                 nchar(text) - nchar(close_root))
  # Half the records before the stretch, half after it.
  cut <- nchar(body) %/% 2
  cut <- cut + regexpr("\n  <[^/]", substr(body, cut + 1, nchar(body)))
  first <- substr(body, 1, cut)
  second <- substr(body, cut + 1, nchar(body))
  # The DOCTYPE stands before the root; the rest among its records.
  before <- if (kind == "doctype") head else paste0(head, open, first)
  after <- if (kind == "doctype") paste0("\n", open, body, close_root) else
    paste0("\n", second, close_root)
  parts <- stretches[[kind]]
  line <- parts[2]
  piece <- strrep(line, ceiling(8e6 / nchar(line)))
  n <- ceiling(mb * 1e6 / nchar(piece))
  con <- if (compress) gzfile(path, "wb", compression = 1) else file(path, "wb")
  on.exit(close(con))
  writeChar(paste0(before, parts[1]), con, eos = NULL, useBytes = TRUE)
  for (i in seq_len(n)) writeChar(piece, con, eos = NULL, useBytes = TRUE)
  writeChar(paste0(parts[3], after), con, eos = NULL, useBytes = TRUE)
}

cases <- expand.grid(kind = names(stretches), mb = sizes_mb,
                     form = c("gzip", "plain"), stringsAsFactors = FALSE)
cases$path <- file.path(work, sprintf("%s-%gMB.xml%s", cases$kind, cases$mb,
                                      ifelse(cases$form == "gzip", ".gz", "")))
for (i in seq_len(nrow(cases))) {
  if (!file.exists(cases$path[i])) {
    cat("writing", cases$path[i], "\n")
    write_dump(cases$path[i], cases$kind[i], cases$mb[i],
               cases$form[i] == "gzip")
  }
}

rscript <- file.path(R.home("bin"), "Rscript")
# The process's peak resident memory, in MB, and what the child printed.
measured <- function(...) {
  log <- tempfile()
  on.exit(unlink(log))
  out <- system2("/usr/bin/time", c("-v", "-o", log, rscript,
                                    file.path(here, "stretch.R"), "child", ...),
                 stdout = TRUE)
  line <- grep("Maximum resident set size", readLines(log), value = TRUE)
  list(peak_mb = as.numeric(gsub("[^0-9]", "", line)) / 1024,
       out = out[length(out)])
}

idle <- stats::median(vapply(1:3, function(i) measured("idle")$peak_mb, 0))
cat(sprintf("idle R with quarnex: %.0f MB\n", idle))
calls <- NULL
for (r in seq_len(reps)) {
  for (i in seq_len(nrow(cases))) {
    got <- measured("read", cases$path[i])
    fields <- as.numeric(strsplit(got$out, "\t")[[1]])
    row <- data.frame(kind = cases$kind[i], mb = cases$mb[i],
                      form = cases$form[i], rep = r, seconds = fields[1],
                      rows = fields[2], above_idle_mb = got$peak_mb - idle)
    print(row)
    calls <- rbind(calls, row)
  }
}
medians <- stats::aggregate(cbind(seconds, above_idle_mb, rows) ~ kind + mb + form,
                            calls, stats::median)
# Text inside the root is no stretch but a record, which the parser reads
# in batches as large as a window: it has no target.
medians$target_mb <- ifelse(medians$kind == "text", NA, 100)
medians$met <- medians$above_idle_mb <= medians$target_mb
print(medians)
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)
utils::write.table(medians, file.path(out_dir, "stretch.tsv"), sep = "\t",
                   quote = FALSE, row.names = FALSE)
utils::write.table(calls, file.path(out_dir, "stretch-calls.tsv"), sep = "\t",
                   quote = FALSE, row.names = FALSE)
cat(sprintf("idle %.0f MB; load average %s; %d cores\n", idle,
            paste(readLines("/proc/loadavg"), collapse = " "),
            parallel::detectCores()))
