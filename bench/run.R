# The benchmark suite: flattening dumps (process_xml() against xml2, XML and
# two C++ floors) and expanding key tables (expand_tkey() against base R,
# data.table and a C++ floor).
#
#   make bench                      the full run, about 45 minutes here
#   QUARNEX_BENCH=quick make bench  the same cases, smaller, about two minutes
#   make bench-flatten              the flattening job alone (--flatten)
#   make bench-expand               the expansion job alone (--expand)
#   make bench-types                the typed columns' job alone (--types)
#   Rscript bench/run.R --report    the tables and plots of the last run again
#                                   (with --flatten or --expand: of the last
#                                   run of that job alone)
#   Rscript bench/run.R --paired    small inputs paired in one process alone
#   Rscript bench/run.R --flatten --sizes=100,2000
#                                   the flattening job on those ordinary
#                                   sizes (MB) alone, without the other
#                                   layouts; its files are named *-sizes.*
#
# Every measured call runs in a fresh R process (child.R) under
# /usr/bin/time -v, so each process's peak memory belongs to that one call;
# the one exception is the case of small inputs (paired.R), whose calls are
# paired in one process, as a loop over small inputs runs them.
# The routes of a case take turns, repetition by repetition, so that a slow
# spell on a shared machine hits them all; every ratio is of figures from
# the same run. Inputs are generated into a temporary directory and deleted
# at the end; bench/results/ receives the tables and the plots (report.R).

here <- local({
  file <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file)) dirname(sub("^--file=", "", file[1])) else "bench"
})
source(file.path(here, "routes.R"))
source_routes(here)
source(file.path(here, "report.R"))
source(file.path(here, "paired.R"))
source(file.path(here, "engines.R"))
source(file.path(here, "types.R"))

mode <- Sys.getenv("QUARNEX_BENCH", "full")
MB <- 1e6
settings <- switch(mode,
  full = list(
    sizes = c(1, 3, 10, 30, 100, 200) * MB,
    reference = 100 * MB,   # where process_xml meets floor (b) and xml2
    top = 200 * MB,         # time at `top` against time at `reference`
    shapes = 30 * MB,       # the wide and many-tables dumps, and the
                            # ordinary dump they are compared with
    check = 1 * MB,         # every route must agree on dumps this large
    xml2_max = 100 * MB,    # libxml2's tree of 200 MB would take ~7 GB
    xml_df_max = 3 * MB,    # "small sizes only"
    alloc = 3 * MB,         # where bench::mark()'s mem_alloc is taken
    alloc_slow = TRUE,      # for xml2 and XML too
    rows = 10^(4:8),
    alloc_rows = 1e7,
    reps = 5,
    small_rows = 1e5,       # expansions up to this size take a fraction of
    small_reps = 15,        # a millisecond: more calls, for steadier ratios
    top_reps = 3,           # at `top`, where each call takes seconds
    slow_reps = 3,          # xml2 and XML: up to 3 calls per case, as many
    slow_budget = 120,      # as fit in 120 s by the predicted time (so 2
    limit = 60,             # for calls over 40 s); none where predicted
                            # beyond `limit`
    huge = 2000 * MB,       # the streaming engine's scale: the largest dump,
    huge_reps = 3,          # where the memory target is measured; neither
                            # floors nor xml2 run there
    engine_reps = 5,        # the thread counts and the old engine
    old_max = 200 * MB,     # above this, the old engine runs only if its
                            # predicted peak fits in the memory available
    progress_reps = 15,     # the progress bar on and off, at `reference`
    paired_reps = 21,       # small inputs paired in one process: pairs of
    paired_least = 0.05,    # calls, each repeated to take this many seconds;
    paired_big_rows = 1e7,  # the key table (rows in) of the large
    paired_big_calls = 5,   # expansions run before the last pair
    types_sizes = c(100, 1000) * MB, # the typed reads, whose targets are
    types_reps = 5                   # for the largest
  ),
  quick = list(
    sizes = c(1, 2) * MB, reference = 1 * MB, top = 2 * MB,
    shapes = 1 * MB, check = 0.25 * MB, xml2_max = 1 * MB,
    xml_df_max = 1 * MB, alloc = 1 * MB, alloc_slow = FALSE,
    rows = 10^(4:7), alloc_rows = 1e6, reps = 3, small_rows = 1e5,
    small_reps = 5, top_reps = 3,
    slow_reps = 1, slow_budget = 60, limit = 60, huge = 8 * MB,
    huge_reps = 3, engine_reps = 2, old_max = 2 * MB, progress_reps = 3,
    paired_reps = 5, paired_least = 0.02, paired_big_rows = 1e5,
    paired_big_calls = 2, types_sizes = c(1, 8) * MB, types_reps = 2
  ),
  stop("QUARNEX_BENCH must be \"full\" or \"quick\", not \"", mode, "\"")
)
slow_routes <- c("xml2_fast", "xml2_idiomatic", "xml_df")
# A call still running after this many seconds is stopped: the predictions
# below keep the slow routes well under it.
time_out <- 2 * settings$limit + 30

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
# Drawing the tables and plots again measures nothing, and needs none of
# the routes' packages.
if (!"--report" %in% commandArgs(trailingOnly = TRUE)) {
  for (package in c("quarnex", "xml2", "XML", "data.table", "bench",
                    "Rcpp")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop("package ", package, " is not installed; run `make bench`")
    }
  }
}

# process_xml() marks its strings as in the native encoding, where xml2 and
# XML mark them UTF-8: outside a UTF-8 locale the same text would compare
# unequal and the agreement check would stop the run. The suite therefore
# runs, children included, in a UTF-8 locale.
if (!isTRUE(l10n_info()[["UTF-8"]])) {
  Sys.setenv(LC_ALL = "C.UTF-8")
  invisible(Sys.setlocale("LC_ALL", "C.UTF-8"))
  if (!isTRUE(l10n_info()[["UTF-8"]])) {
    stop("the benchmarks need a UTF-8 locale, and C.UTF-8 is not available")
  }
  cat("(switched to the C.UTF-8 locale)\n")
}

rscript <- file.path(R.home("bin"), "Rscript")
gnu_time <- "/usr/bin/time"
has_gnu_time <- file.exists(gnu_time) &&
  identical(suppressWarnings(system2(gnu_time, c("-v", "true"),
                                     stdout = FALSE, stderr = FALSE)), 0L)

# One call in a fresh process: its figures as child.R reports them, with the
# peak resident memory from /usr/bin/time when the machine has it. A call
# that runs past twice the limit is stopped and reported as NA. A route with
# `cpus` runs under taskset(1). Given `address_limit_mb`, the process runs
# under that limit of address space (ulimit -v), so that a call predicted to
# need most of the machine's memory fails by itself instead of waking the
# kernel's OOM killer among other users' processes; such a call's failure
# is reported (failed = 1, the error in attribute "why"), not fatal.
measure <- function(mode, route, path, work, extra = character(),
                    address_limit_mb = NULL) {
  err <- tempfile("stderr-", tmpdir = work)
  on.exit(unlink(err))
  command <- if (isTRUE(routes[[route]]$python)) {
    c(pandas_python(), file.path(here, "pandas_route.py"), mode, path)
  } else {
    c(rscript, "--vanilla", file.path(here, "child.R"), mode, route, path,
      extra)
  }
  # timeout(1) stops the R process itself, inside GNU time, which then
  # reports its status.
  if (nzchar(Sys.which("timeout"))) {
    command <- c("timeout", "-k", "10", format(time_out), command)
  }
  cpus <- routes[[route]]$cpus
  if (!is.null(cpus)) command <- c("taskset", "-c", cpus, command)
  if (!is.null(address_limit_mb)) {
    command <- c("sh", "-c", shQuote(sprintf('ulimit -v %.0f && exec "$@"',
                                             address_limit_mb * 1024)),
                 "sh", command)
  }
  if (has_gnu_time && mode %in% c("time", "idle")) {
    command <- c(gnu_time, "-v", command)
  }
  out <- suppressWarnings(system2(command[1], command[-1], stdout = TRUE,
                                  stderr = err))
  status <- attr(out, "status")
  if (!is.null(status) && status == 124) {
    return(c(seconds = NA, rss_mb = NA, call_peak_mb = NA, peak_mb = NA,
             timed_out = 1, failed = 0))
  }
  if (!is.null(status) && status != 0 && !is.null(address_limit_mb)) {
    lines <- readLines(err)
    why <- if (any(grepl("Command terminated by signal 9", lines))) {
      "killed (signal 9: the kernel's OOM killer, as a rule)"
    } else {
      lines <- grep("Command exited|^\\s", lines, value = TRUE, invert = TRUE)
      sprintf("failed under a limit of %.1f GB of address space: %s",
              address_limit_mb / 1024,
              paste(utils::tail(lines, 2), collapse = " "))
    }
    return(structure(c(seconds = NA, rss_mb = NA, call_peak_mb = NA,
                       peak_mb = NA, timed_out = 0, failed = 1), why = why))
  }
  if (!is.null(status) && status != 0) {
    stop("`", paste(command, collapse = " "), "` failed:\n",
         paste(readLines(err), collapse = "\n"), call. = FALSE)
  }
  field <- function(lines, name) {
    pattern <- paste0("^\\s*", name, "\\s*([-0-9.eE+]+|NA)$")
    hit <- grep(pattern, lines, value = TRUE)
    if (length(hit)) suppressWarnings(as.numeric(sub(pattern, "\\1", hit[1])))
    else NA_real_
  }
  if (mode == "alloc") return(c(mem_alloc = field(out, "mem_alloc_bytes\t")))
  if (mode == "size") {
    return(c(object_size = field(out, "object_size_bytes\t")))
  }
  if (mode == "result") return(invisible())
  peak_kb <- field(readLines(err), "Maximum resident set size \\(kbytes\\):")
  if (is.na(peak_kb)) peak_kb <- field(out, "hwm_kb\t")
  c(seconds = field(out, "seconds\t"), rss_mb = field(out, "rss_kb\t") / 1024,
    call_peak_mb = field(out, "call_peak_kb\t") / 1024,
    peak_mb = peak_kb / 1024, timed_out = 0, failed = 0)
}

# The routes of one case take turns: repetition 1 of each, then repetition
# 2 of each, and so on, each route stopping after its own number of
# repetitions (`reps`, one per route). Returns one row per call; `outcome`
# says why a call has no figures. A route named in `needs_mb` runs only
# while the memory available is at least that, and under a limit of address
# space of all of it less 0.5 GB (measure()).
run_case <- function(case, routes_here, path, work,
                     reps = rep(settings$reps, length(routes_here)),
                     needs_mb = NULL) {
  started <- Sys.time()
  on.exit(cat(sprintf("%18s %.0f s\n", "",
                      as.double(Sys.time() - started, units = "secs"))))
  out <- NULL
  for (rep in seq_len(max(reps))) {
    for (route in routes_here[reps >= rep]) {
      limit <- NULL
      need <- needs_mb[[route]]
      if (!is.null(need)) {
        available <- mem_available_mb()
        if (!isTRUE(available >= need)) {
          outcome <- sprintf(paste(
            "not run from call %d on: %.1f GB of memory available, where it",
            "needs %.1f GB"), rep, available / 1024, need / 1024)
          cat(sprintf("  %s: %s\n", route, outcome))
          reps[routes_here == route] <- 0
          out <- rbind(out, data.frame(case = case, route = route, rep = rep,
                                       seconds = NA, rss_mb = NA,
                                       call_peak_mb = NA, peak_mb = NA,
                                       outcome = outcome))
          next
        }
        limit <- available - 512
      }
      m <- measure("time", route, path, work, address_limit_mb = limit)
      outcome <- ""
      if (isTRUE(m[["timed_out"]] == 1)) {
        outcome <- sprintf("stopped after %.0f s", time_out)
      } else if (isTRUE(m[["failed"]] == 1)) {
        outcome <- attr(m, "why")
      }
      out <- rbind(out, data.frame(case = case, route = route, rep = rep,
                                   t(m[c("seconds", "rss_mb", "call_peak_mb",
                                         "peak_mb")]), outcome = outcome))
      if (nzchar(outcome)) {
        cat(sprintf("  %s: %s\n", route, outcome))
        reps[routes_here == route] <- 0
      }
    }
  }
  out
}

# A route's median time at each size it has run at, smallest first.
route_history <- function(calls, cases, route) {
  if (is.null(calls)) return(data.frame(bytes = numeric(), seconds = numeric()))
  mine <- calls[calls$route == route, , drop = FALSE]
  bytes <- cases$bytes[match(mine$case, cases$case)]
  seconds <- tapply(mine$seconds, bytes, stats::median)
  data.frame(bytes = as.numeric(names(seconds)), seconds = as.numeric(seconds))
}

# How long a slow route would take at `bytes`, going by how its time grew
# over the sizes it has run at; it runs there only if within the limit.
predict_seconds <- function(history, bytes) {
  history <- history[is.finite(history$seconds), ]
  n <- nrow(history)
  if (n == 0) return(0)
  slope <- 1.2
  if (n >= 2) {
    slope <- log(history$seconds[n] / history$seconds[n - 1]) /
      log(history$bytes[n] / history$bytes[n - 1])
    slope <- min(max(slope, 1), 2)
  }
  history$seconds[n] * (bytes / history$bytes[n])^slope
}

flatten_routes <- c("process_xml", "read_xml_tables", "floor_parse",
                    "floor_cells", "xml2_fast", "xml2_idiomatic", "xml_df")

# Fails loudly unless every flattening route builds the identical list of
# data frames on small dumps of all three kinds, and checks that floor (b)
# makes the same values as there are cells.
check_flatten_agreement <- function(work) {
  kinds <- list(ordinary = ordinary_schema(), wide = wide_schema(),
                many = many_schema())
  for (kind in names(kinds)) {
    path <- file.path(work, paste0("check-", kind, ".xml"))
    info <- write_dumps(path, settings$check, kinds[[kind]])[[1]]
    text <- route_input("process_xml", path)
    ours <- quarnex_text(text)
    others <- list(
      read_xml_tables = quarnex_file(path),
      xml2_fast = xml2_fast(text),
      xml2_idiomatic = xml2_idiomatic(text),
      xml_df = xmlpkg_tables(text)
    )
    for (other in names(others)) {
      if (!identical(ours, others[[other]])) {
        stop("process_xml() and ", other, " disagree on the ", kind,
             " dump:\n", paste(format(all.equal(ours, others[[other]])),
                               collapse = "\n"), call. = FALSE)
      }
    }
    columns <- unlist(lapply(ours, as.list), recursive = FALSE)
    is_id <- vapply(columns, is.integer, TRUE)
    strings <- unlist(columns[!is_id], use.names = FALSE)
    cells <- floor_cells(text)
    # Generated values are never empty, so "" is exactly a missing cell.
    if (!identical(sort(cells$text), sort(strings[strings != ""])) ||
        sum(as.numeric(cells$id)) !=
          sum(vapply(columns[is_id], function(x) sum(as.numeric(x)), 0)) ||
        length(cells$text) + length(cells$id) != info$cells ||
        !isTRUE(floor_parse(text))) {
      stop("floor (b) does not make one value per cell of the ", kind,
           " dump", call. = FALSE)
    }
    unlink(path)
  }
  cat(sprintf(paste0(
    "All %d flattening routes build identical tables on %g MB dumps ",
    "(ordinary, wide, many tables);\nfloor (b) makes one value per cell.\n"),
    5L, settings$check / MB))
}

expand_routes <- c("expand_tkey", "base_r", "data_table", "floor_expand",
                   sprintf("expand_tkey_%d", expand_thread_counts))

# Fails loudly unless every expansion route gives the identical data frame.
# The threaded routes run with the threshold for threads lowered, as the
# table is too small to be shared out otherwise.
check_expand_agreement <- function() {
  runs <- generate_runs(5000, seed = 7)
  runs$period_offset[c(3, 70)] <- NA
  runs$length[c(4, 5, 70)] <- 0L
  ours <- quarnex_expand(runs)
  for (other in setdiff(expand_routes, "expand_tkey")) {
    old <- options(c(routes[[other]]$options,
                     list(quarnex.test_expand_min_rows = 1)))
    theirs <- match.fun(routes[[other]]$fun)(runs)
    options(old)
    if (!identical(ours, theirs)) {
      stop("expand_tkey() and ", other, " disagree:\n",
           paste(format(all.equal(ours, theirs)), collapse = "\n"),
           call. = FALSE)
    }
  }
  cat(sprintf("All %d expansion routes give identical data frames.\n\n",
              length(expand_routes)))
}

bench_flatten <- function(work) {
  machine <- list(cores = parallel::detectCores(), load_start = load_average())
  idle <- engine_idle(work)
  cat("Small inputs, paired in one process\n")
  paired <- bench_paired(work, here, settings)
  sizes <- c(settings$sizes, settings$huge)
  if (!is.null(only_sizes)) sizes <- only_sizes
  paths <- file.path(work, sprintf("dump-%gMB.xml", sizes / MB))
  cat("Generating the ordinary dumps ... ")
  started <- Sys.time()
  dumps <- write_dumps(paths, sizes, ordinary_schema())
  # A run of some sizes alone leaves out the other layouts, and the slow
  # routes, which have no smaller size to predict their time from.
  shapes <- if (is.null(only_sizes)) list(
    wide = write_dumps(file.path(work, "wide.xml"), settings$shapes,
                       wide_schema())[[1]],
    many = write_dumps(file.path(work, "many.xml"), settings$shapes,
                       many_schema())[[1]]
  )
  cat(sprintf("%.0f s\n", as.double(Sys.time() - started, units = "secs")))

  cases <- NULL
  calls <- NULL
  skipped <- NULL
  results <- NULL
  shares <- NULL
  for (i in seq_along(sizes)) {
    d <- dumps[[i]]
    case <- sprintf("ordinary %g MB", sizes[i] / MB)
    machine$case_load <- rbind(machine$case_load, data.frame(
      case = case, load_1min = load_average()[1]))
    here_routes <- c("process_xml", "read_xml_tables")
    if (sizes[i] <= settings$top) {
      here_routes <- c(here_routes, "floor_parse", "floor_cells")
    } else {
      skipped <- rbind(skipped, data.frame(
        case = case, route = c("floor_parse", "floor_cells"),
        note = sprintf("the floors run up to %g MB", settings$top / MB)))
    }
    if (d$bytes > longest_string) {
      here_routes <- setdiff(here_routes, "process_xml")
      skipped <- rbind(skipped, data.frame(
        case = case, route = "process_xml",
        note = "one R string holds at most 2^31 - 1 bytes"))
    }
    reps <- rep(if (sizes[i] > settings$top) settings$huge_reps else
      if (sizes[i] >= settings$top) settings$top_reps else settings$reps,
      length(here_routes))
    engine <- engine_routes_at(sizes[i], d, case, calls, cases)
    here_routes <- c(here_routes, engine$routes)
    reps <- c(reps, ifelse(is.na(engine$reps),
                           min(reps[1], settings$engine_reps), engine$reps))
    skipped <- rbind(skipped, engine$skipped)
    for (route in slow_routes) {
      cap <- if (route == "xml_df") settings$xml_df_max else settings$xml2_max
      reason <- NULL
      predicted <- 0
      if (!is.null(only_sizes)) {
        reason <- "left out of a run of some sizes alone"
      } else if (sizes[i] > cap) {
        reason <- if (route == "xml_df") "small sizes only" else
          "kept off this size (libxml2's tree would take many GB)"
      } else {
        predicted <- predict_seconds(route_history(calls, cases, route),
                                     d$bytes)
        if (predicted > settings$limit) {
          reason <- sprintf("predicted %.0f s, beyond the %g s limit",
                            predicted, settings$limit)
        }
      }
      if (is.null(reason)) {
        here_routes <- c(here_routes, route)
        # As many repetitions as fit in the budget, at least one.
        reps <- c(reps, if (predicted > 0) {
          min(settings$slow_reps,
              max(1, floor(settings$slow_budget / predicted)))
        } else {
          settings$slow_reps
        })
      } else {
        skipped <- rbind(skipped, data.frame(case = case, route = route,
                                             note = reason))
      }
    }
    cat(sprintf("%-18s %7.0f cells  %s\n", case, d$cells,
                paste(here_routes, reps, sep = " x", collapse = ", ")))
    cases <- rbind(cases, data.frame(case = case, kind = "ordinary",
                                     bytes = d$bytes, cells = d$cells,
                                     records = d$records))
    calls <- rbind(calls, run_case(case, here_routes, d$path, work, reps,
                                   engine$needs_mb))
    results <- rbind(results, engine_result_mb(case, d$path, work))
    if ("read_xml_tables_tariff" %in% engine$routes) {
      shares <- rbind(shares, engine_table_share(case, d$path))
    }
    unlink(d$path)
  }
  for (kind in names(shapes)) {
    d <- shapes[[kind]]
    case <- sprintf("%s %g MB", kind, settings$shapes / MB)
    cat(sprintf("%-18s %7.0f cells  %s\n", case, d$cells,
                "process_xml, floor_parse, floor_cells"))
    cases <- rbind(cases, data.frame(case = case, kind = kind,
                                     bytes = d$bytes, cells = d$cells,
                                     records = d$records))
    calls <- rbind(calls, run_case(case, c("process_xml", "floor_parse",
                                           "floor_cells"), d$path, work))
    unlink(d$path)
  }

  machine$load_end <- load_average()
  out <- list(cases = cases, calls = calls, skipped = skipped, alloc = NULL,
              idle = idle, results = results, shares = shares,
              machine = machine, paired = paired)
  if (!is.null(only_sizes)) return(out)
  # R's own allocations, per route, on one smaller dump.
  cat(sprintf("bench::mark() mem_alloc on the %g MB dump\n",
              settings$alloc / MB))
  path <- file.path(work, "alloc.xml")
  d <- write_dumps(path, settings$alloc, ordinary_schema())[[1]]
  alloc_routes <- flatten_routes
  if (!settings$alloc_slow) {
    alloc_routes <- setdiff(alloc_routes, slow_routes)
  } else if (settings$alloc > settings$xml_df_max) {
    alloc_routes <- setdiff(alloc_routes, "xml_df")
  }
  alloc <- do.call(rbind, lapply(alloc_routes, function(route) {
    data.frame(job = "flatten", route = route, input = d$bytes,
               mem_alloc = measure("alloc", route, path, work)[["mem_alloc"]])
  }))
  unlink(path)
  out$alloc <- alloc
  out$machine$load_end <- load_average()
  out
}

bench_expand <- function(work) {
  cases <- NULL
  calls <- NULL
  alloc <- NULL
  routes_here <- expand_routes
  for (rows in settings$rows) {
    path <- file.path(work, sprintf("runs-%g.rds", rows))
    # 12 periods per run on average.
    runs <- generate_runs(round(rows / 12), seed = 1)
    saveRDS(runs, path, compress = FALSE)
    case <- sprintf("expand 1e%d rows", round(log10(rows)))
    cat(sprintf("%-18s %9.0f runs, %10.0f rows out\n", case, nrow(runs),
                sum(as.numeric(runs$length))))
    cases <- rbind(cases, data.frame(case = case, kind = "expand",
                                     bytes = NA, cells = sum(runs$length),
                                     records = nrow(runs)))
    rm(runs)
    reps <- if (rows <= settings$small_rows) settings$small_reps else
      settings$reps
    calls <- rbind(calls, run_case(case, routes_here, path, work,
                                   rep(reps, length(routes_here))))
    if (rows == settings$alloc_rows) {
      cat(sprintf("bench::mark() mem_alloc at %s\n", case))
      alloc <- do.call(rbind, lapply(routes_here, function(route) {
        data.frame(job = "expand", route = route, input = rows,
                   mem_alloc = measure("alloc", route, path, work)[[1]])
      }))
    }
    unlink(path)
  }
  list(cases = cases, calls = calls, skipped = NULL, alloc = alloc,
       machine = list(cores = parallel::detectCores()))
}

# The measurements of the last run, kept so that the tables and plots can
# be made again without measuring (`Rscript bench/run.R --report`).
run_args <- commandArgs(trailingOnly = TRUE)
flatten_only <- "--flatten" %in% run_args
expand_only <- "--expand" %in% run_args
types_only <- "--types" %in% run_args
paired_only <- "--paired" %in% run_args
if (flatten_only + expand_only + types_only + paired_only > 1) {
  stop("--flatten, --expand, --types and --paired each leave the rest out: ",
       "give one")
}
only_sizes <- local({
  given <- grep("^--sizes=", run_args, value = TRUE)
  if (!length(given)) return(NULL)
  mb <- suppressWarnings(as.numeric(strsplit(sub("^--sizes=", "", given[1]),
                                             ",")[[1]]))
  if (!flatten_only || anyNA(mb) || any(mb <= 0)) {
    stop("--sizes=MB,MB,... goes with --flatten, and names sizes in MB")
  }
  sort(mb) * MB
})
last_run <- file.path(dirname(normalizePath(here)), "build",
                      paste0("bench-last-", mode,
                             if (flatten_only) "-flatten" else
                               if (expand_only) "-expand" else
                                 if (types_only) "-types" else
                                 if (paired_only) "-paired" else "",
                             if (!is.null(only_sizes)) "-sizes", ".rds"))

main <- function() {
  options(width = 150)
  # The files of a run of some sizes alone are named apart, so that those
  # of the last full run stay.
  named <- if (is.null(only_sizes)) mode else
    if (mode == "full") "sizes" else paste0(mode, "-sizes")
  if ("--report" %in% run_args) {
    if (!file.exists(last_run) && !paired_only && !types_only) {
      return(replot_results(here, mode, if (flatten_only) "flatten" else
        if (expand_only) "expand" else "", settings))
    }
    last <- readRDS(last_run)
    if (paired_only) {
      return(report_paired(last$paired, named, here, last$minutes))
    }
    return(report_jobs(last$flatten, last$expand, last$types, last$settings,
                       named, last$minutes))
  }
  started <- Sys.time()
  work <- tempfile("quarnex-bench-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  cat(sprintf(paste0(
    "quarnex %s, xml2 %s, XML %s, data.table %s, %s, %d cores;",
    " mode \"%s\"%s; peak memory from %s; load average %s\n\n"),
    utils::packageVersion("quarnex"), utils::packageVersion("xml2"),
    utils::packageVersion("XML"), utils::packageVersion("data.table"),
    R.version.string, parallel::detectCores(), mode,
    if (flatten_only) ", the flattening job alone" else
      if (expand_only) ", the expansion job alone" else
        if (types_only) ", the typed columns' job alone" else
        if (paired_only) ", small inputs paired in one process alone" else "",
    if (has_gnu_time) "/usr/bin/time -v" else "VmHWM",
    paste(load_average(), collapse = " ")))
  if (paired_only) {
    old_engine_missing <<- old_engine_build(here)
    paired <- bench_paired(work, here, settings)
    minutes <- as.double(Sys.time() - started, units = "mins")
    dir.create(dirname(last_run), showWarnings = FALSE, recursive = TRUE)
    saveRDS(list(paired = paired, minutes = minutes), last_run)
    return(report_paired(paired, named, here, minutes))
  }
  flatten <- NULL
  expand <- NULL
  types <- NULL
  do_flatten <- !expand_only && !types_only
  do_expand <- !flatten_only && !types_only
  do_types <- !flatten_only && !expand_only
  if (do_flatten || do_expand) floors_build(here)
  if (do_flatten) {
    old_engine_missing <<- old_engine_build(here)
    check_flatten_agreement(work)
    check_engine_agreement(work)
  }
  if (do_expand) check_expand_agreement()
  if (do_types) check_types_agreement(work)
  if (do_flatten) flatten <- bench_flatten(work)
  if (do_expand) expand <- bench_expand(work)
  if (do_types) types <- bench_types(work)
  minutes <- as.double(Sys.time() - started, units = "mins")
  dir.create(dirname(last_run), showWarnings = FALSE, recursive = TRUE)
  saveRDS(list(flatten = flatten, expand = expand, types = types,
               settings = settings, minutes = minutes), last_run)
  report_jobs(flatten, expand, types, settings, named, minutes)
}

# The typed columns' job writes tables of its own (types.tsv,
# types-timings.tsv, types-calls.tsv); the other two, report()'s.
report_jobs <- function(flatten, expand, types, settings, named, minutes) {
  if (!is.null(flatten) || !is.null(expand)) {
    report(flatten, expand, settings, named, here, minutes)
  }
  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  suffix <- if (mode == "full") "" else paste0("-", mode)
  types_report(types, settings, function(name, ext) {
    file.path(out_dir, paste0(name, suffix, ".", ext))
  })
  if (is.null(flatten) && is.null(expand)) {
    cat(sprintf("
The run took %.1f minutes; written to %s
", minutes,
                out_dir))
  }
}

main()
