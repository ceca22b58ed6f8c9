# Typed columns: read_xml_tables(types = "guess") and (types = "factor")
# against the character read, the character read followed by type.convert()
# or by readr's type_convert() over every character column, and
# pandas.read_xml(), on dumps of the ordinary kind (which hold amounts,
# counts in `index` and dates) on 8 threads and on 1; and what the values
# only R's reader reads cost, on the same dump with every amount written
# with 21 significant digits. Sourced by run.R, whose settings, measure()
# and run_case() it uses.

types_routes <- c("read_xml_tables_8", "read_types_guess_8",
                  "read_types_factor_8", "read_types_convert_8",
                  "read_types_readr_8", "read_xml_tables_1",
                  "read_types_guess_1", "pandas_read_xml")
# Where every amount is read by R.
long_routes <- c("read_xml_tables_8", "read_types_guess_8")

# The Python with pandas and lxml (Debian's, which python3-pandas and
# python3-lxml install into, before whatever python3 the PATH finds), or
# NULL.
pandas_python <- local({
  found <- NA
  function() {
    if (identical(found, NA)) {
      found <<- NULL
      for (p in unique(c("/usr/bin/python3", Sys.which("python3")))) {
        if (nzchar(p) && file.exists(p) &&
            identical(suppressWarnings(system2(p, c("-c", shQuote(
              "import pandas, lxml")), stdout = FALSE, stderr = FALSE)), 0L)) {
          found <<- p
          break
        }
      }
    }
    found
  }
})

# The dump with every amount given 19 more digits: "123.45" becomes
# "123.450000000000000000001", beyond what the engine's own reader takes, so
# that R reads each distinct amount.
write_long_amounts <- function(from, to) {
  status <- system2("sed", c("-E", shQuote(
    "s#(<amount[_0-9]*>[0-9]+\\.[0-9]+)(</amount)#\\10000000000000000001\\2#g"),
    shQuote(from)), stdout = to)
  if (!identical(status, 0L)) stop("sed could not rewrite the amounts")
}

# Fails loudly unless the typed reads give what R makes of the character
# read, on a small dump: the guessed columns type.convert()'s, and the
# factors' levels in order of first appearance; the routes that convert
# after the read, and pandas where it is installed, must run.
check_types_agreement <- function(work) {
  path <- file.path(work, "types-check.xml")
  write_dumps(path, settings$check, ordinary_schema())
  plain <- quarnex_file(path)
  columns <- function(x) lapply(x, function(t) unclass(as.list(t)))
  guess <- quarnex_file(path, types = "guess")
  if (!identical(columns(guess), columns(quarnex_convert(path)))) {
    stop("types = \"guess\" and type.convert() after the read disagree",
         call. = FALSE)
  }
  want <- lapply(plain, function(t) {
    lapply(stats::setNames(seq_along(t), names(t)), function(j) {
      x <- t[[j]]
      if (grepl("_id$", names(t)[j])) return(x)
      x[x == "NA"] <- NA
      factor(x, levels = unique(x[!is.na(x)]))
    })
  })
  got <- lapply(quarnex_file(path, types = "factor"),
                function(t) unclass(as.list(t)))
  if (!identical(lapply(got, unname), lapply(want, unname))) {
    stop("types = \"factor\" does not give the levels in order of first ",
         "appearance", call. = FALSE)
  }
  invisible(quarnex_readr(path))
  if (!is.null(pandas_python())) {
    measure("time", "pandas_read_xml", path, work)
  }
  types <- table(unlist(lapply(guess, function(t) vapply(t, typeof, ""))))
  cat(sprintf(paste0(
    "types = \"guess\" gives what type.convert() makes of the character ",
    "read on a %g MB dump (%s),\nand types = \"factor\" the levels in order ",
    "of first appearance.\n\n"), settings$check / MB,
    paste(sprintf("%d %s", as.integer(types), names(types)), collapse = ", ")))
  unlink(path)
}

bench_types <- function(work) {
  machine <- list(cores = parallel::detectCores(), load_start = load_average())
  idle <- engine_idle(work)
  sizes <- settings$types_sizes
  paths <- file.path(work, sprintf("types-%gMB.xml", sizes / MB))
  cat("Generating the dumps ... ")
  started <- Sys.time()
  dumps <- write_dumps(paths, sizes, ordinary_schema())
  long <- file.path(work, "types-long.xml")
  write_long_amounts(paths[length(paths)], long)
  cat(sprintf("%.0f s\n", as.double(Sys.time() - started, units = "secs")))

  cases <- NULL
  calls <- NULL
  skipped <- NULL
  run_here <- function(case, kind, path, info, here_routes, reps) {
    cat(sprintf("%-22s %9.0f cells  %s\n", case, info$cells,
                paste(here_routes, reps, sep = " x", collapse = ", ")))
    cases <<- rbind(cases, data.frame(case = case, kind = kind,
                                      bytes = file.size(path),
                                      cells = info$cells,
                                      records = info$records))
    calls <<- rbind(calls, run_case(case, here_routes, path, work, reps))
  }
  for (i in seq_along(sizes)) {
    d <- dumps[[i]]
    case <- sprintf("types %g MB", sizes[i] / MB)
    here_routes <- types_routes
    reason <- NULL
    if (is.null(pandas_python())) {
      reason <- "Python's pandas and lxml are not installed"
    } else {
      predicted <- predict_seconds(route_history(calls, cases,
                                                 "pandas_read_xml"), d$bytes)
      if (predicted > settings$limit) {
        reason <- sprintf("predicted %.0f s, beyond the %g s limit",
                          predicted, settings$limit)
      }
    }
    if (!is.null(reason)) {
      here_routes <- setdiff(here_routes, "pandas_read_xml")
      skipped <- rbind(skipped, data.frame(case = case,
                                           route = "pandas_read_xml",
                                           note = reason))
    }
    reps <- ifelse(here_routes == "pandas_read_xml", settings$slow_reps,
                   settings$types_reps)
    run_here(case, "types", d$path, d, here_routes, reps)
  }
  # The amounts' distinct values, each of which R reads in the long dump.
  plain <- quarnex_file(long)
  amounts <- unlist(lapply(plain, function(t) {
    unlist(t[grepl("^amount", names(t))], use.names = FALSE)
  }), use.names = FALSE)
  slow_values <- length(unique(amounts[nzchar(amounts)]))
  rm(plain, amounts)
  run_here(sprintf("long amounts %g MB", max(sizes) / MB), "long", long,
           dumps[[length(dumps)]], long_routes,
           rep(settings$types_reps, length(long_routes)))
  unlink(c(paths, long))
  machine$load_end <- load_average()
  list(cases = cases, calls = calls, skipped = skipped, idle = idle,
       machine = machine, slow_values = slow_values)
}

# The figures the typed reads are judged by, each against its target where
# it has one.
types_figures <- function(calls, timings, settings, types) {
  out <- figure_rows()
  add <- out$add
  med <- function(case, route, what = "seconds") {
    median_of(timings, case, route, what)
  }
  idle <- stats::median(types$idle$peak_mb)
  above_idle <- above_idle_of(timings, idle)
  seconds <- function(case, a, b) {
    sprintf("%.3g s against %.3g s", med(case, a), med(case, b))
  }
  sizes <- settings$types_sizes
  for (size in rev(sizes)) {
    case <- sprintf("types %g MB", size / 1e6)
    target <- function(t) if (size == max(sizes)) t else ""
    add("time: guess 8T / character 8T", case,
        paired(calls, case, "read_types_guess_8", "read_xml_tables_8"),
        target("<= 0.8"),
        seconds(case, "read_types_guess_8", "read_xml_tables_8"))
    add("time: guess 8T / (character 8T + type.convert() of every character column)",
        case, paired(calls, case, "read_types_guess_8", "read_types_convert_8"),
        target("<= 0.65"),
        seconds(case, "read_types_guess_8", "read_types_convert_8"))
    g <- above_idle(case, "read_types_guess_8")
    ch <- above_idle(case, "read_xml_tables_8")
    add("memory: guess 8T, peak above idle R / character 8T's", case, g / ch,
        target("<= 1"), sprintf("%.0f MB against %.0f MB above the idle %.0f MB",
                                g, ch, idle))
    add("time: factor 8T / character 8T", case,
        paired(calls, case, "read_types_factor_8", "read_xml_tables_8"),
        target("<= 1"),
        seconds(case, "read_types_factor_8", "read_xml_tables_8"))
    f <- above_idle(case, "read_types_factor_8")
    add("memory: factor 8T, peak above idle R / character 8T's", case, f / ch,
        note = sprintf("%.0f MB against %.0f MB", f, ch))
    add("time: guess 1T / character 1T", case,
        paired(calls, case, "read_types_guess_1", "read_xml_tables_1"),
        target("<= 1"),
        seconds(case, "read_types_guess_1", "read_xml_tables_1"))
    add("time: (character 8T + type.convert()) / character 8T", case,
        paired(calls, case, "read_types_convert_8", "read_xml_tables_8"),
        note = seconds(case, "read_types_convert_8", "read_xml_tables_8"))
    add("time: (character 8T + readr::type_convert()) / guess 8T", case,
        paired(calls, case, "read_types_readr_8", "read_types_guess_8"),
        note = seconds(case, "read_types_readr_8", "read_types_guess_8"))
    if (is.finite(med(case, "pandas_read_xml"))) {
      add("time: pandas.read_xml() / guess 8T", case,
          paired(calls, case, "pandas_read_xml", "read_types_guess_8"),
          note = seconds(case, "pandas_read_xml", "read_types_guess_8"))
      add("memory: pandas.read_xml(), peak of the process / guess 8T's", case,
          med(case, "pandas_read_xml", "peak_mb") /
            med(case, "read_types_guess_8", "peak_mb"),
          note = sprintf("%.0f MB against %.0f MB (whole processes)",
                         med(case, "pandas_read_xml", "peak_mb"),
                         med(case, "read_types_guess_8", "peak_mb")))
    } else {
      why <- med(case, "pandas_read_xml", "note")
      add("pandas.read_xml()", case, NA_real_,
          note = if (is.na(why)) "not run" else why)
    }
  }
  long <- sprintf("long amounts %g MB", max(sizes) / 1e6)
  base <- sprintf("types %g MB", max(sizes) / 1e6)
  add("time: guess 8T, every amount read by R / the same dump's character read",
      long, paired(calls, long, "read_types_guess_8", "read_xml_tables_8"),
      note = sprintf("%s; %d distinct amounts go to R's as.numeric()",
                     seconds(long, "read_types_guess_8", "read_xml_tables_8"),
                     types$slow_values))
  add("time: guess 8T, every amount read by R / amounts the engine reads",
      paste(long, "/", base),
      med(long, "read_types_guess_8") / med(base, "read_types_guess_8"),
      note = "a quotient of medians: the dumps differ in their amounts only")
  out$table()
}

types_report <- function(types, settings, file) {
  if (is.null(types)) return(invisible())
  timings <- summarise_calls(types$calls, types$cases, types$skipped)
  figures <- types_figures(types$calls, timings, settings, types)
  write_tsv(types$calls, file("types-calls", "tsv"))
  write_tsv(timings, file("types-timings", "tsv"))
  write_tsv(figures, file("types", "tsv"))
  show <- timings
  show$route <- route_short(show$route)
  show$kind <- NULL
  cat(sprintf("\nTyped columns, %d cores (medians)\n", types$machine$cores))
  print_table(show)
  cat(sprintf(paste0(
    "\nTyped columns against their targets (%d cores; load average %s at ",
    "the start, %s at the end; an idle R process peaks at %.0f MB)\n"),
    types$machine$cores, paste(types$machine$load_start, collapse = " "),
    paste(types$machine$load_end, collapse = " "),
    stats::median(types$idle$peak_mb)))
  print_table(figures)
}
