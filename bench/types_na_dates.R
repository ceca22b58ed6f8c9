# `na` and dates: read_xml_tables(types = "guess") with a longer `na` than
# the default, on a dump where both give the same result, and a column of a
# million ISO 8601 date-times read as POSIXct against as.POSIXct() of the
# character read. Each pair alternates call by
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
count <- as.character(sample.int(1e5, n, TRUE))
code <- sample(c("open", "closed", "NA", ""), n, TRUE)
path <- tempfile(fileext = ".xml")
writeLines(c("<dump>", sprintf(
  "<row><amount>%s</amount><count>%s</count><code>%s</code></row>",
  amount, count, code), "</dump>"), path)
load <- function() paste(readLines("/proc/loadavg"), collapse = "")
cat(sprintf("guess: dump of %.0f MB, %d rows; %d cores, load %s\n",
            file.size(path) / 1e6, n, parallel::detectCores(), load()))

# The same result either way: no value is "n/a" or "-".
guess <- paired(
  function() read_xml_tables(path, types = "guess", progress = FALSE),
  function() read_xml_tables(path, types = "guess",
                             na = c("", "NA", "n/a", "-"), progress = FALSE))
stopifnot(identical(
  read_xml_tables(path, types = "guess", progress = FALSE),
  read_xml_tables(path, types = "guess", na = c("", "NA", "n/a", "-"),
                  progress = FALSE)))
cat(sprintf("guess: na default %.3f s, na of 4 texts %.3f s: ratio %.3f\n",
            guess[["a"]], guess[["b"]], guess[["b"]] / guess[["a"]]))
unlink(path)

stamp <- format(as.POSIXct(round(stats::runif(n, 0, 2e9)), origin = "1970-01-01",
                           tz = "UTC"), "%Y-%m-%dT%H:%M:%S")
path <- tempfile(fileext = ".xml")
writeLines(c("<dump>", sprintf("<row><at>%s</at></row>", stamp), "</dump>"),
           path)
cat(sprintf("POSIXct: dump of %.0f MB, %d rows; %d cores, load %s\n",
            file.size(path) / 1e6, n, parallel::detectCores(), load()))
text <- read_xml_tables(path, progress = FALSE)$row$at
typed <- function() read_xml_tables(path, types = "POSIXct", progress = FALSE)
r_way <- function() as.POSIXct(text, tz = "UTC", format = "%Y-%m-%dT%H:%M:%OS")
stopifnot(identical(typed()$row$at, r_way()))
dates <- paired(typed, r_way)
read_text <- median_time(function() read_xml_tables(path, progress = FALSE))
cat(sprintf(paste("POSIXct: typed read %.3f s; as.POSIXct() of the character",
                  "read %.3f s (ratio %.3f); the character read %.3f s, and",
                  "with as.POSIXct() %.3f s (ratio %.3f)\n"),
            dates[["a"]], dates[["b"]], dates[["a"]] / dates[["b"]],
            read_text, read_text + dates[["b"]],
            dates[["a"]] / (read_text + dates[["b"]])))
unlink(path)
