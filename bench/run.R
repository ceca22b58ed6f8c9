# Benchmarks quarnex against xml2 (and expand_tkey() against base R).
#
#   make bench                               (from the checkout)
#   QUARNEX_BENCH_SIZE=small make bench      (a quick run, under a minute)
#
# Every measured call runs in a fresh R process (see child.R), so each
# process's peak resident memory belongs to that one call, and competitors
# take turns, repetition by repetition, so that a slow spell on a shared
# machine hits both. The inputs are generated into a temporary directory
# and deleted at the end; bench/results/ receives results.tsv and bench.png.

here <- local({
  file <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file)) dirname(sub("^--file=", "", file[1])) else "bench"
})
source(file.path(here, "generate.R"))
source(file.path(here, "quarnex.R"))
source(file.path(here, "xml2.R"))
source(file.path(here, "base.R"))

size <- Sys.getenv("QUARNEX_BENCH_SIZE", "full")
settings <- switch(size,
  full = list(medium_rows = 175000, scale_cells = 4e5, runs = 1e6,
              reps = c(quarnex = 5, xml2 = 2, base = 5)),
  small = list(medium_rows = 15000, scale_cells = 5e4, runs = 1e5,
               reps = c(quarnex = 2, xml2 = 1, base = 2)),
  stop("QUARNEX_BENCH_SIZE must be \"full\" or \"small\", not \"", size, "\"")
)

# Outside make, the package built into build/lib is still the one measured.
lib <- normalizePath(file.path(here, "..", "build", "lib"), mustWork = FALSE)
if (dir.exists(file.path(lib, "quarnex"))) {
  inherited <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = if (nzchar(inherited)) {
    paste(lib, inherited, sep = .Platform$path.sep)
  } else {
    lib
  })
  .libPaths(c(lib, .libPaths()))
}
for (package in c("quarnex", "xml2")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop("package ", package, " is not installed; run `make bench`")
  }
}

rscript <- file.path(R.home("bin"), "Rscript")
gnu_time <- "/usr/bin/time"
has_gnu_time <- file.exists(gnu_time) &&
  identical(suppressWarnings(system2(gnu_time, c("-v", "true"),
                                     stdout = FALSE, stderr = FALSE)), 0L)

# Runs one call in a fresh process and returns its elapsed seconds and the
# process's peak resident memory in MB.
measure <- function(competitor, args, work) {
  script <- file.path(here, paste0(competitor, ".R"))
  err <- tempfile("stderr-", tmpdir = work)
  on.exit(unlink(err))
  command <- c(rscript, "--vanilla", script, args)
  if (has_gnu_time) command <- c(gnu_time, "-v", command)
  out <- suppressWarnings(system2(command[1], command[-1], stdout = TRUE,
                                  stderr = err))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    stop("`", paste(command, collapse = " "), "` failed:\n",
         paste(readLines(err), collapse = "\n"), call. = FALSE)
  }
  field <- function(lines, pattern) {
    hit <- grep(pattern, lines, value = TRUE)
    if (length(hit)) as.numeric(sub(pattern, "\\1", hit[1])) else NA_real_
  }
  peak_kb <- field(readLines(err),
                   "^\\s*Maximum resident set size \\(kbytes\\): ([0-9]+)$")
  if (is.na(peak_kb)) peak_kb <- field(out, "^vmhwm_kb\t([0-9]+)$")
  seconds <- suppressWarnings(field(out, "^seconds\t([-0-9.eE+]+|NA)$"))
  c(seconds = seconds, peak_mb = peak_kb / 1024)
}

# Measures each competitor on the same arguments, alternating between them,
# and keeps the median of the repetitions.
compare <- function(case, competitors, args, work) {
  reps <- settings$reps[competitors]
  runs <- setNames(lapply(competitors, function(x) NULL), competitors)
  for (rep in seq_len(max(reps))) {
    for (competitor in competitors[reps >= rep]) {
      runs[[competitor]] <- rbind(runs[[competitor]],
                                  measure(competitor, args, work))
    }
  }
  do.call(rbind, lapply(competitors, function(competitor) {
    data.frame(case = case, competitor = competitor,
               reps = nrow(runs[[competitor]]),
               seconds = stats::median(runs[[competitor]][, "seconds"]),
               peak_mb = stats::median(runs[[competitor]][, "peak_mb"]))
  }))
}

# Fails loudly unless xml2.R builds exactly what quarnex builds, on small
# dumps shaped like every timed one, from a file and from text alike (the
# ways cases (a) and (b) call them); and unless base.R expands exactly as
# expand_tkey() does.
check_agreement <- function(work) {
  shapes <- list(
    medium = list(n_rows = 2000, n_tables = 4, n_cols = 12),
    tables = list(n_rows = 3000, n_tables = 1000, n_cols = 10),
    random = list(n_rows = 3000, n_tables = 1000, n_cols = 10,
                  interleave = "random"),
    columns = list(n_rows = 30, n_tables = 3, n_cols = 1000),
    sparse = list(n_rows = 500, n_tables = 5, n_cols = 20, missing = 0.7,
                  interleave = "blocks", entity_share = 0.5),
    one = list(n_rows = 1, n_tables = 1, n_cols = 1)
  )
  for (shape in names(shapes)) {
    path <- file.path(work, paste0("check-", shape, ".xml"))
    do.call(write_dump, c(list(path), shapes[[shape]], seed = 7))
    text <- readChar(path, file.size(path), useBytes = TRUE)
    ours <- quarnex_read(path)
    others <- list(
      "xml2 from the file" = xml2_read(path),
      "xml2 from the text" = xml2_parse(text),
      "quarnex from the text" = quarnex_parse(text),
      "quarnex from the lines as pieces" = quarnex_parse(readLines(path))
    )
    for (other in names(others)) {
      if (!identical(ours, others[[other]])) {
        stop("quarnex from the file and ", other, " disagree on the '",
             shape, "' dump:\n",
             paste(format(all.equal(ours, others[[other]])), collapse = "\n"),
             call. = FALSE)
      }
    }
    unlink(path)
  }
  runs <- generate_runs(5000, seed = 7)
  runs$period_offset[c(3, 70)] <- NA
  runs$length[c(4, 5)] <- 0L
  if (!identical(quarnex_expand(runs), base_expand(runs))) {
    stop("expand_tkey() and base_expand() disagree:\n",
         paste(format(all.equal(quarnex_expand(runs), base_expand(runs))),
               collapse = "\n"), call. = FALSE)
  }
  cat("quarnex and xml2 build identical tables on", length(shapes),
      "dump shapes; expand_tkey() and base R agree\n\n")
}

# Medium dump: a few tables, round-robin records, some missing fields.
bench_medium <- function(work) {
  cat("(a) medium dump: ")
  dump <- write_dump(file.path(work, "medium.xml"), settings$medium_rows,
                     n_tables = 4, n_cols = 12)
  cat(sprintf("%.1f MB, %.0f cells\n", dump$bytes / 1e6, dump$cells))
  timed <- compare("a_medium", c("quarnex", "xml2"), c("read", dump$path),
                   work)
  # What an R process that has loaded the package, and done nothing else,
  # already holds: the floor under every peak below.
  idle <- do.call(rbind, lapply(c("quarnex", "xml2"), function(competitor) {
    m <- measure(competitor, "idle", work)
    data.frame(case = "a_idle", competitor = competitor, reps = 1,
               seconds = NA_real_, peak_mb = m[["peak_mb"]])
  }))
  unlink(dump$path)
  out <- rbind(timed, idle)
  out$input_mb <- ifelse(out$case == "a_medium", dump$bytes / 1e6, NA)
  out$cells <- ifelse(out$case == "a_medium", dump$cells, NA)
  out$baseline <- ifelse(out$case == "a_medium", "quarnex", "")
  quarnex <- timed[timed$competitor == "quarnex", ]
  out$ratio <- ifelse(out$case == "a_medium", out$seconds / quarnex$seconds,
                      NA)
  out$peak_ratio <- ifelse(out$case == "a_medium",
                           out$peak_mb / quarnex$peak_mb, NA)
  out
}

# The same number of cells laid out as few or many tables, and few or many
# columns. Each pair is compared per cell, within one competitor. The text is
# read into memory before the clock starts, so that the time is the
# flattening alone and not diluted by reading the file.
bench_scaling <- function(work) {
  cells <- settings$scale_cells
  missing <- 0.1
  shapes <- list(
    b_tables_3 = list(n_tables = 3, n_cols = 10),
    b_tables_1000 = list(n_tables = 1000, n_cols = 10),
    b_tables_1000_random = list(n_tables = 1000, n_cols = 10,
                                interleave = "random"),
    # Same tables and lookups as above, but each table's records together:
    # what is left of the difference is memory locality, not lookups.
    b_tables_1000_blocks = list(n_tables = 1000, n_cols = 10,
                                interleave = "blocks"),
    b_cols_3 = list(n_tables = 3, n_cols = 3),
    b_cols_1000 = list(n_tables = 3, n_cols = 1000)
  )
  baseline_of <- ifelse(startsWith(names(shapes), "b_tables"), "b_tables_3",
                        "b_cols_3")
  names(baseline_of) <- names(shapes)
  out <- NULL
  for (case in names(shapes)) {
    shape <- shapes[[case]]
    n_rows <- round(cells / (shape$n_cols * (1 - missing)))
    dump <- do.call(write_dump, c(list(file.path(work, paste0(case, ".xml")),
                                       n_rows, missing = missing), shape))
    cat(sprintf("(b) %-21s %4d tables x %4d columns, %7d records, %.1f MB\n",
                case, shape$n_tables, shape$n_cols, n_rows, dump$bytes / 1e6))
    timed <- compare(case, c("quarnex", "xml2"), c("parse", dump$path),
                     work)
    timed$input_mb <- dump$bytes / 1e6
    timed$cells <- dump$cells
    out <- rbind(out, timed)
    unlink(dump$path)
  }
  out$baseline <- baseline_of[out$case]
  per_cell <- out$seconds / out$cells
  reference <- per_cell[match(paste(out$baseline, out$competitor),
                              paste(out$case, out$competitor))]
  out$ratio <- per_cell / reference
  peak_reference <- out$peak_mb[match(paste(out$baseline, out$competitor),
                                      paste(out$case, out$competitor))]
  out$peak_ratio <- out$peak_mb / peak_reference
  out
}

bench_expand <- function(work) {
  cat(sprintf("(c) expand_tkey on %.0f runs\n", settings$runs))
  out <- compare("c_expand", c("quarnex", "base"),
                 c("expand", format(settings$runs, scientific = FALSE), "1"),
                 work)
  runs <- generate_runs(settings$runs, seed = 1)
  out$input_mb <- NA
  out$cells <- sum(runs$length)
  out$baseline <- "quarnex"
  out$ratio <- out$seconds / out$seconds[out$competitor == "quarnex"]
  out$peak_ratio <- out$peak_mb / out$peak_mb[out$competitor == "quarnex"]
  out
}

plot_results <- function(results, path) {
  grDevices::png(path, width = 1800, height = 520, res = 110)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, 4), mar = c(5, 5, 4, 1))
  colours <- c(quarnex = "#1b6ca8", xml2 = "#d95f02", base = "#7f7f7f")

  a <- results[results$case == "a_medium", ]
  idle <- results[results$case == "a_idle", ]
  graphics::barplot(a$seconds, names.arg = a$competitor,
                    col = colours[a$competitor], ylab = "seconds",
                    main = sprintf(
                      "(a) %.0f MB dump: time\nxml2 / quarnex = %.1f",
                      a$input_mb[1], max(a$ratio)))
  at <- graphics::barplot(a$peak_mb, names.arg = a$competitor,
                          col = colours[a$competitor], ylab = "peak RSS, MB",
                          main = sprintf(
                            "(a) peak memory\nxml2 / quarnex = %.1f",
                            max(a$peak_ratio)))
  floor_mb <- idle$peak_mb[match(a$competitor, idle$competitor)]
  graphics::segments(at - 0.5, floor_mb, at + 0.5, lty = 2)
  graphics::mtext("dashed: idle R process", side = 1, line = 3, cex = 0.7)

  order <- c("b_tables_1000", "b_tables_1000_random", "b_tables_1000_blocks",
             "b_cols_1000")
  b <- results[results$case %in% order, ]
  ratio <- with(b, tapply(ratio, list(competitor, case), sum))[, order,
                                                               drop = FALSE]
  graphics::barplot(ratio, beside = TRUE, col = colours[rownames(ratio)],
                    names.arg = c("1000 tables\n(vs 3)",
                                  "1000 tables,\nrandom",
                                  "1000 tables,\nin blocks",
                                  "1000 columns\n(vs 3)"),
                    ylim = c(0, max(1.5, max(ratio) * 1.1)),
                    mgp = c(3, 1.6, 0),
                    ylab = "time per cell, relative",
                    main = "(b) per-cell cost, 1000 vs 3")
  graphics::abline(h = 1, lty = 2)
  graphics::legend("topright", legend = rownames(ratio),
                   fill = colours[rownames(ratio)], bty = "n")

  c <- results[results$case == "c_expand", ]
  graphics::barplot(c$seconds, names.arg = c$competitor,
                    col = colours[c$competitor], ylab = "seconds",
                    main = sprintf("(c) expand_tkey\n%.1e rows out",
                                   c$cells[1]))
}

print_summary <- function(results) {
  show <- results
  show$seconds <- signif(show$seconds, 3)
  show$ns_per_cell <- round(show$ns_per_cell)
  show$peak_mb <- round(show$peak_mb)
  show$input_mb <- round(show$input_mb, 1)
  show$ratio <- round(show$ratio, 2)
  show$peak_ratio <- round(show$peak_ratio, 2)
  print(show, row.names = FALSE)

  a <- results[results$case == "a_medium", ]
  idle <- results[results$case == "a_idle", ]
  get <- function(d, who, what) d[d$competitor == who, what]
  cat(sprintf(paste0(
    "\n(a) %.0f MB dump: quarnex %.2f s, peak %.0f MB;",
    " xml2 %.2f s, peak %.0f MB\n",
    "    xml2 / quarnex: %.1fx the time, %.1fx the peak memory",
    " (idle R with the package: %.0f and %.0f MB)\n"),
    a$input_mb[1], get(a, "quarnex", "seconds"), get(a, "quarnex", "peak_mb"),
    get(a, "xml2", "seconds"), get(a, "xml2", "peak_mb"),
    get(a, "xml2", "ratio"), get(a, "xml2", "peak_ratio"),
    get(idle, "quarnex", "peak_mb"), get(idle, "xml2", "peak_mb")))
  b <- results[startsWith(results$case, "b_") &
                 results$case != results$baseline, ]
  cat("(b) time per cell, relative to 3 tables (or 3 columns),",
      "same competitor:\n")
  for (i in seq_len(nrow(b))) {
    cat(sprintf("    %-21s %-8s %6.0f ns/cell  %5.2fx %s\n", b$case[i],
                b$competitor[i], b$ns_per_cell[i], b$ratio[i], b$baseline[i]))
  }
  c <- results[results$case == "c_expand", ]
  cat(sprintf("(c) expand_tkey %.3f s, base R %.3f s: base / quarnex %.2fx\n",
              get(c, "quarnex", "seconds"), get(c, "base", "seconds"),
              get(c, "base", "ratio")))
}

main <- function() {
  options(width = 160)
  work <- tempfile("quarnex-bench-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  cat(sprintf(paste0("quarnex %s, xml2 %s, %s, %s cores; size \"%s\";",
                     " peak memory from %s\n\n"),
              utils::packageVersion("quarnex"), utils::packageVersion("xml2"),
              R.version.string, parallel::detectCores(), size,
              if (has_gnu_time) "/usr/bin/time -v" else "VmHWM"))
  check_agreement(work)
  results <- rbind(bench_medium(work), bench_scaling(work), bench_expand(work))
  results$cells <- as.integer(results$cells)
  results$reps <- as.integer(results$reps)
  results$ns_per_cell <- results$seconds / results$cells * 1e9
  results <- results[, c("case", "competitor", "input_mb", "cells", "reps",
                         "seconds", "ns_per_cell", "peak_mb", "ratio",
                         "peak_ratio", "baseline")]

  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  suffix <- if (size == "full") "" else paste0("-", size)
  rounded <- results
  numeric <- vapply(rounded, is.double, TRUE)
  rounded[numeric] <- lapply(rounded[numeric], signif, digits = 4)
  utils::write.table(rounded,
                     file.path(out_dir, paste0("results", suffix, ".tsv")),
                     sep = "\t", quote = FALSE, row.names = FALSE, na = "")
  plot_results(results, file.path(out_dir, paste0("bench", suffix, ".png")))
  cat("\n")
  print_summary(results)
  cat("\nwritten to", file.path(out_dir, paste0("results", suffix, ".tsv")),
      "\n")
}

main()
