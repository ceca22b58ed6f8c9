# `na` and dates: read_xml_tables(types = "guess") with `na` set against
# without, and a column of a million ISO 8601 date-times read as POSIXct
# against as.POSIXct() of the character read. Each pair alternates call by
# call, and the ratio of medians is printed. Run from the package's root
# with the package installed: Rscript bench/types_na_dates.R

library(quarnex)
set.seed(1)
reps <- as.integer(Sys.getenv("BENCH_REPS", "7"))

median_time <- function(f) {
  times <- numeric(reps)
  for (i in seq_len(reps)) times[i] <- system.time(f())[["elapsed"]]
  stats::median(times)
}

paired <- function(a, b) {
  ta <- tb <- numeric(reps)
  for (i in seq_len(reps)) {
    ta[i] <- system.time(a())[["elapsed"]]
    tb[i] <- system.time(b())[["elapsed"]]
  }
  c(a = stats::median(ta), b = stats::median(tb))
}

n <- 1e6
amount <- sprintf("%.2f", stats::runif(n, 0, 1e4))
amount[sample.int(n, n / 1000)] <- "n/a"
count <- as.character(sample.int(1e5, n, TRUE))
stamp <- format(as.POSIXct(round(stats::runif(n, 0, 2e9)), origin = "1970-01-01",
                           tz = "UTC"), "%Y-%m-%dT%H:%M:%S")
path <- tempfile(fileext = ".xml")
writeLines(c("<dump>", sprintf(
  "<row><amount>%s</amount><count>%s</count><at>%s</at></row>",
  amount, count, stamp), "</dump>"), path)
cat(sprintf("dump of %.0f MB, %d rows; %d cores, load %s\n",
            file.size(path) / 1e6, n, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))

guess <- paired(
  function() read_xml_tables(path, types = "guess", progress = FALSE),
  function() read_xml_tables(path, types = "guess", na = c("", "NA", "n/a"),
                             progress = FALSE))
cat(sprintf("guess: without na %.3f s, with na %.3f s: ratio %.3f\n",
            guess[["a"]], guess[["b"]], guess[["b"]] / guess[["a"]]))

text <- read_xml_tables(path, progress = FALSE)$row$at
dates <- paired(
  function() read_xml_tables(path, types = list(row = c(at = "POSIXct")),
                             progress = FALSE),
  function() as.POSIXct(text, tz = "UTC", format = "%Y-%m-%dT%H:%M:%OS"))
read_text <- median_time(function() read_xml_tables(path, progress = FALSE))
cat(sprintf(paste("POSIXct: typed read %.3f s, character read %.3f s, its",
                  "as.POSIXct() %.3f s: the typed read's extra cost over the",
                  "character read is %.3f of as.POSIXct()\n"),
            dates[["a"]], read_text, dates[["b"]],
            (dates[["a"]] - read_text) / dates[["b"]]))
stopifnot(identical(
  read_xml_tables(path, types = list(row = c(at = "POSIXct")),
                  progress = FALSE)$row$at,
  as.POSIXct(text, tz = "UTC", format = "%Y-%m-%dT%H:%M:%OS")))
unlink(path)
