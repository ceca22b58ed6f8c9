# The streaming engine against quarnex before it, and across thread counts:
# which of those routes run at a size, the check that they give the same
# tables, the idle R process and the results' sizes that memory is judged
# by, the ratios against the targets the engine was built to, and the plot
# of time and memory against size (results/engines.png). Sourced by run.R,
# whose settings, measure() and routes it uses.

engine_text_routes <- sprintf("process_xml_%d", flatten_thread_counts)
engine_file_routes <- sprintf("read_xml_tables_%d", flatten_thread_counts)
old_routes <- c("process_xml_old", "read_xml_tables_old")
pinned_routes <- c("process_xml_1_on_2_cores", "process_xml_2_on_2_cores")
# Less than a full read, at the reference size and at the largest.
partial_routes <- c("read_xml_tables_tariff", "list_xml_tables")
partial_table <- "tariff"
# The progress bar on and off, at the reference size only.
progress_routes <- c("read_xml_tables_progress_on",
                     "read_xml_tables_progress_off")

# Why the old engine's routes cannot run (old_engine_build()'s answer), or
# NULL; main() sets it.
old_engine_missing <- NULL

# One R string holds at most this many bytes: process_xml() cannot be given
# a larger dump as one string.
longest_string <- .Machine$integer.max

mem_available_mb <- function() {
  line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
  if (length(line)) as.numeric(gsub("[^0-9]", "", line)) / 1024 else NA_real_
}

load_average <- function() {
  if (file.exists("/proc/loadavg")) {
    as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])
  } else {
    rep(NA_real_, 3)
  }
}

# A route's peak at `bytes`, from its peak at the largest size it has run at,
# taken to grow in proportion to the bytes (the old engine's tree does).
predict_peak_mb <- function(calls, cases, route, bytes) {
  if (is.null(calls)) return(NA_real_)
  mine <- calls[calls$route == route & is.finite(calls$peak_mb), ]
  if (!nrow(mine)) return(NA_real_)
  at <- cases$bytes[match(mine$case, cases$case)]
  largest <- max(at)
  stats::median(mine$peak_mb[at == largest]) * bytes / largest
}

# The engine routes of one ordinary case: every thread count at every size;
# the old engine where it fits (above `old_max`, run_case() checks again
# before each call, as other processes come and go); the routes pinned to
# two cores at the reference size; one table, the list of tables and the
# progress bar's pair at the reference size and the largest. `size` is
# the case's nominal size, `d` its dump as write_dumps() describes it.
# Returns the routes, the memory each needs, the number of calls of those
# that do not take the engine's (`reps`, NA for the others), and a row for
# each route left out, with why.
engine_routes_at <- function(size, d, case, calls, cases) {
  here_routes <- c(engine_text_routes, engine_file_routes)
  needs <- list()
  skipped <- NULL
  leave_out <- function(route, why) {
    skipped <<- rbind(skipped, data.frame(case = case, route = route,
                                          note = why))
  }
  for (route in old_routes) {
    if (!is.null(old_engine_missing)) {
      leave_out(route, old_engine_missing)
      next
    }
    if (size > settings$old_max) {
      predicted <- predict_peak_mb(calls, cases, route, d$bytes)
      available <- mem_available_mb()
      if (!is.finite(predicted) || !is.finite(available)) {
        leave_out(route, "no smaller size to predict its peak memory from")
        next
      }
      need <- 1.05 * predicted + 512
      if (need > available) {
        leave_out(route, sprintf(paste(
          "predicted peak %.1f GB; %.1f GB of memory available, where it",
          "needs %.1f GB"), predicted / 1024, available / 1024, need / 1024))
        next
      }
      needs[[route]] <- need
    }
    here_routes <- c(here_routes, route)
  }
  if (size == settings$reference) {
    if (!nzchar(Sys.which("taskset"))) {
      for (route in pinned_routes) leave_out(route, "taskset is not installed")
    } else if (parallel::detectCores() < 2) {
      for (route in pinned_routes) leave_out(route, "fewer than 2 cores")
    } else {
      here_routes <- c(here_routes, pinned_routes)
    }
  }
  if (size %in% c(settings$reference, settings$huge)) {
    here_routes <- c(here_routes, partial_routes, progress_routes)
  }
  if (d$bytes > longest_string) {
    text <- vapply(here_routes, function(r) routes[[r]]$input == "text", TRUE)
    for (route in here_routes[text]) {
      leave_out(route, "one R string holds at most 2^31 - 1 bytes")
    }
    here_routes <- here_routes[!text]
  }
  # A bar that costs 3% is within a few calls' noise: the pair gets more
  # where a call is short.
  reps <- ifelse(here_routes %in% progress_routes &
                   size == settings$reference, settings$progress_reps,
                 NA_integer_)
  list(routes = here_routes, needs_mb = needs, reps = reps,
       skipped = skipped)
}

# Fails loudly unless the streaming engine at every thread count, from the
# text and from the file, and quarnex before it build the tables that
# process_xml() builds by default, on small dumps of all three kinds. The
# old engine runs in a child process, as the two builds share a name.
check_engine_agreement <- function(work) {
  kinds <- list(ordinary = ordinary_schema(), wide = wide_schema(),
                many = many_schema())
  for (kind in names(kinds)) {
    path <- file.path(work, paste0("engines-", kind, ".xml"))
    write_dumps(path, settings$check, kinds[[kind]])
    text <- route_input("process_xml", path)
    ours <- quarnex_text(text)
    theirs <- list()
    for (n in flatten_thread_counts) {
      old <- options(quarnex.threads = n)
      theirs[[sprintf("process_xml on %d threads", n)]] <- quarnex_text(text)
      options(old)
      theirs[[sprintf("read_xml_tables on %d threads", n)]] <-
        quarnex_file(path, threads = n)
    }
    theirs[["read_xml_tables with its progress bar"]] <- local({
      old <- options(cli.progress_show_after = 0)
      on.exit(options(old))
      quarnex_file(path, progress = TRUE)
    })
    # One table, and the list, against the same part of the full tables.
    if (partial_table %in% names(ours)) {
      one <- quarnex_file(path, tables = partial_table)
      if (!identical(one, ours[partial_table])) {
        stop("read_xml_tables(tables = \"", partial_table, "\") and the ",
             "full read disagree on the ", kind, " dump:\n",
             paste(format(all.equal(one, ours[partial_table])),
                   collapse = "\n"), call. = FALSE)
      }
    }
    listing <- quarnex_list(path)
    if (!identical(listing$table, names(ours)) ||
        !identical(listing$rows, unname(vapply(ours, nrow, 1L))) ||
        !identical(listing$columns, unname(lapply(ours, names)))) {
      stop("list_xml_tables() does not list the tables read_xml_tables() ",
           "reads from the ", kind, " dump", call. = FALSE)
    }
    if (is.null(old_engine_missing)) {
      for (route in old_routes) {
        rds <- tempfile("result-", tmpdir = work, fileext = ".rds")
        measure("result", route, path, work, extra = rds)
        theirs[[route_label(route)]] <- readRDS(rds)
        unlink(rds)
      }
    }
    for (other in names(theirs)) {
      if (!identical(ours, theirs[[other]])) {
        stop("process_xml() and ", other, " disagree on the ", kind,
             " dump:\n", paste(format(all.equal(ours, theirs[[other]])),
                               collapse = "\n"), call. = FALSE)
      }
    }
    unlink(path)
  }
  cat(sprintf(paste0(
    "The streaming engine on %s threads, from the text and from the file,%s ",
    "builds identical tables\non the %g MB dumps; with the progress bar on ",
    "too, and one table and the list of tables\nagree with them.\n\n"),
    paste(flatten_thread_counts, collapse = ", "),
    if (is.null(old_engine_missing)) paste0(" and ", old_engine_label) else "",
    settings$check / MB))
  if (!is.null(old_engine_missing)) {
    cat(sprintf("%s is left out: %s.\n\n", old_engine_label,
                old_engine_missing))
  }
}

# The peak memory of an R process that has loaded quarnex and done nothing
# else: the median of three, measured as every call is.
engine_idle <- function(work) {
  peaks <- vapply(1:3, function(i) {
    measure("idle", "read_xml_tables", "-", work)[["peak_mb"]]
  }, 0)
  cat(sprintf("An idle R process with quarnex loaded peaks at %.0f MB\n",
              stats::median(peaks)))
  data.frame(rep = 1:3, peak_mb = peaks)
}

# The object.size() of a dump's tables in MB, from read_xml_tables() in a
# process of its own.
engine_result_mb <- function(case, path, work) {
  data.frame(case = case, result_mb = measure("size", "read_xml_tables", path,
                                              work)[["object_size"]] / 2^20)
}

# The share of the dump's records in the table that the partial reads
# read, from list_xml_tables() in this process, where they ran.
engine_table_share <- function(case, path) {
  listing <- quarnex_list(path)
  rows <- listing$rows[listing$table == partial_table]
  data.frame(case = case, table = partial_table,
             rows = if (length(rows)) rows else 0L,
             records = sum(as.numeric(listing$rows)))
}

# A process's peak during the call: its resident memory just before, plus
# the call's own peak above that. Unlike /usr/bin/time's peak of the whole
# process it leaves out the reading of the input before the clock starts,
# which for a 2 GB text passes through twice its size; the text itself,
# held during the call, stays in. For read_xml_tables() the two agree.
peak_during_mb <- function(rss_before_mb, call_peak_mb, peak_mb) {
  ifelse(is.finite(call_peak_mb), rss_before_mb + call_peak_mb, peak_mb)
}

# Per ordinary case, each engine route's medians with its peak above the
# idle process, the size of the result, and the machine's load average when
# the case began (the thread counts share the cores with whatever else
# runs): results/engines.tsv and the plot.
engine_table <- function(timings, flatten) {
  shown <- c("process_xml", engine_text_routes, "process_xml_old",
             "floor_cells", "read_xml_tables", engine_file_routes,
             "read_xml_tables_old", pinned_routes, partial_routes,
             progress_routes)
  t <- timings[timings$kind == "ordinary" & timings$route %in% shown, ]
  t <- t[order(t$input_mb, match(t$route, shown)), ]
  idle <- stats::median(flatten$idle$peak_mb)
  data.frame(case = t$case, route = t$route, input_mb = t$input_mb,
             runs = t$runs, seconds = t$seconds, peak_mb = t$peak_mb,
             above_idle_mb = peak_during_mb(t$rss_before_mb, t$call_peak_mb,
                                            t$peak_mb) - idle,
             call_peak_mb = t$call_peak_mb,
             result_mb = flatten$results$result_mb[
               match(t$case, flatten$results$case)],
             load_1min = if (is.null(flatten$machine$case_load)) NA_real_ else
               flatten$machine$case_load$load_1min[
                 match(t$case, flatten$machine$case_load$case)],
             note = t$note)
}

# Rows of figures, each against its target where it has one: `target` is
# "<= x" or ">= x", `met` says whether the value meets it.
figure_rows <- function() {
  rows <- list()
  list(
    add = function(figure, case, value, target = "", note = "") {
      met <- ""
      if (nzchar(target) && is.finite(value)) {
        bound <- as.numeric(sub("^[<>]= ", "", target))
        met <- if (startsWith(target, "<=")) value <= bound else value >= bound
        met <- if (met) "yes" else "no"
      }
      rows[[length(rows) + 1L]] <<- data.frame(figure = figure, case = case,
                                               value = value, target = target,
                                               met = met, note = note)
    },
    table = function() do.call(rbind, rows)
  )
}

# A route's peak during the call above the idle R process, from the
# medians of `timings`.
above_idle_of <- function(timings, idle) {
  function(case, route) {
    peak_during_mb(median_of(timings, case, route, "rss_before_mb"),
                   median_of(timings, case, route, "call_peak_mb"),
                   median_of(timings, case, route, "peak_mb")) - idle
  }
}

# The figures the engine is judged by, each against its target where it has
# one.
engine_figures <- function(calls, timings, settings, flatten) {
  out <- figure_rows()
  add <- out$add
  med <- function(case, route, what = "seconds") {
    median_of(timings, case, route, what)
  }
  idle <- stats::median(flatten$idle$peak_mb)
  above_idle <- above_idle_of(timings, idle)
  cores <- flatten$machine$cores
  ordinary <- function(bytes) sprintf("ordinary %g MB", bytes / 1e6)
  ref <- ordinary(settings$reference)
  huge <- ordinary(settings$huge)
  many_cores <- if (cores >= 8) "" else
    sprintf("the target is for 8 or more cores; this machine has %d", cores)
  target_if <- function(target) if (cores >= 8) target else ""

  add("time: process_xml 1 thread / floor (b)", ref,
      paired(calls, ref, "process_xml_1", "floor_cells"), "<= 0.5")
  add("time: process_xml 8 threads / floor (b)", ref,
      paired(calls, ref, "process_xml_8", "floor_cells"),
      target_if("<= 0.15"), many_cores)
  add("scaling: process_xml 1 thread / 8 threads", ref,
      paired(calls, ref, "process_xml_1", "process_xml_8"),
      target_if(">= 3.5"), many_cores)
  add("scaling, pinned to 2 cores: process_xml 1 thread / 2 threads", ref,
      paired(calls, ref, "process_xml_1_on_2_cores",
             "process_xml_2_on_2_cores"), ">= 1.7",
      sprintf(paste("a two-core emulation: both processes confined to cores",
                    "0 and 1 by taskset, the other %d cores busy with the",
                    "rest of the machine"), cores - 2))
  result <- flatten$results$result_mb[flatten$results$case == huge]
  if (!length(result)) result <- NA_real_
  bound <- 1.5 * result + 256
  for (route in c(engine_file_routes, "read_xml_tables")) {
    above <- above_idle(huge, route)
    add(sprintf(paste("memory: read_xml_tables %s, peak above idle R /",
                      "(1.5 x result + 256 MB)"),
                if (route == "read_xml_tables") "default threads" else
                  sub("^read_xml_tables ", "", route_short(route))),
        huge, above / bound, "<= 1",
        sprintf(paste("%.0f MB above the idle %.0f MB; bound %.0f MB",
                      "(result %.0f MB)"), above, idle, bound, result))
  }
  for (n in setdiff(flatten_thread_counts, c(1L, 8L))) {
    add(sprintf("scaling: process_xml 1 thread / %d threads", n), ref,
        paired(calls, ref, "process_xml_1", sprintf("process_xml_%d", n)))
  }
  add("scaling: process_xml 1 thread / default threads", ref,
      paired(calls, ref, "process_xml_1", "process_xml"),
      note = sprintf("the default: half of the %d cores", cores))
  add("scaling: read_xml_tables 1 thread / 8 threads", huge,
      paired(calls, huge, "read_xml_tables_1", "read_xml_tables_8"))

  # Less than a full read, against the full read on the same (default)
  # threads; the targets are for the largest dump.
  ran <- function(case, route) any(calls$case == case & calls$route == route)
  for (case in c(huge, ref)) {
    if (!ran(case, "read_xml_tables_tariff")) next
    at_huge <- case == huge
    share <- if (!is.null(flatten$shares)) {
      flatten$shares[flatten$shares$case == case, , drop = FALSE]
    }
    share_note <- if (NROW(share)) {
      sprintf("%s holds %.0f of the %.0f records (%.1f%%)", partial_table,
              share$rows[1], share$records[1],
              100 * share$rows[1] / share$records[1])
    } else ""
    one <- sprintf("read_xml_tables(tables = \"%s\")", partial_table)
    full <- above_idle(case, "read_xml_tables")
    part <- above_idle(case, "read_xml_tables_tariff")
    add(sprintf("memory: %s, peak above idle R / the full read's", one),
        case, part / full, if (at_huge) "<= 0.3" else "",
        paste0(sprintf("%.0f MB against %.0f MB", part, full),
               if (nzchar(share_note)) "; ", share_note))
    add(sprintf("time: %s / the full read", one), case,
        paired(calls, case, "read_xml_tables_tariff", "read_xml_tables"),
        if (at_huge) "<= 0.6" else "",
        sprintf("%.3g s against %.3g s", med(case, "read_xml_tables_tariff"),
                med(case, "read_xml_tables")))
    listed <- above_idle(case, "list_xml_tables")
    add("time: list_xml_tables / read_xml_tables, the full read", case,
        paired(calls, case, "list_xml_tables", "read_xml_tables"),
        if (at_huge) "<= 0.5" else "",
        sprintf("%.3g s against %.3g s; %.0f MB above idle R",
                med(case, "list_xml_tables"), med(case, "read_xml_tables"),
                listed))
  }
  for (case in c(ref, huge)) {
    on <- calls[calls$case == case & calls$route == progress_routes[1] &
                  is.finite(calls$seconds), ]
    if (nrow(on)) add("time: read_xml_tables, progress bar on / off", case,
        paired(calls, case, progress_routes[1], progress_routes[2]),
        "<= 1.03",
        sprintf(paste("%d paired calls, %.3g s against %.3g s; progress =",
                      "TRUE and FALSE, both with cli.progress_show_after =",
                      "0, the bar written to a file"), nrow(on),
                med(case, progress_routes[1]), med(case, progress_routes[2])))
  }
  for (case in c(ref, huge)) {
    for (job in c("process_xml", "read_xml_tables")) {
      old <- paste0(job, "_old")
      # Where the old engine did not run, the reason stands for its figures.
      why <- med(case, old, "note")
      if (!is.na(why) && !is.finite(med(case, old))) {
        add(sprintf("%s, old engine against new", job), case, NA_real_,
            note = why)
        next
      }
      for (new in c(job, paste0(job, "_1"))) {
        what <- if (new == job) "default threads" else "1 thread"
        add(sprintf("time: %s, old engine / new on %s", job, what), case,
            paired(calls, case, old, new),
            note = sprintf("%.3g s against %.3g s", med(case, old),
                           med(case, new)))
      }
      add(sprintf("peak above idle R: %s, old engine / new on default threads",
                  job), case,
          above_idle(case, old) / above_idle(case, job),
          note = sprintf("%.0f MB against %.0f MB", above_idle(case, old),
                         above_idle(case, job)))
    }
  }
  out <- out$table()
  out[is.finite(out$value) | nzchar(out$target) | nzchar(out$note), ]
}

# The rows of ratios.tsv for the engine's figures: the target, if any, and
# whether it is met go into the note.
engine_ratios <- function(figures) {
  note <- ifelse(nzchar(figures$target),
                 paste0("target ", figures$target, ": ",
                        ifelse(nzchar(figures$met), paste("met:", figures$met),
                               "not measured"),
                        ifelse(nzchar(figures$note), "; ", ""), figures$note),
                 figures$note)
  data.frame(job = "flatten", figure = figures$figure, case = figures$case,
             value = figures$value, note = note)
}

engine_colours <- c(
  process_xml_1 = "#9ecae1", process_xml_2 = "#6baed6",
  process_xml_4 = "#2171b5", process_xml_8 = "#08306b",
  process_xml = "#7b3294", process_xml_old = "#d62728",
  floor_cells = "#2ca02c",
  read_xml_tables_1 = "#9ecae1", read_xml_tables_2 = "#6baed6",
  read_xml_tables_4 = "#2171b5", read_xml_tables_8 = "#08306b",
  read_xml_tables = "#7b3294", read_xml_tables_old = "#d62728"
)

engine_colours <- c(engine_colours, paired_colours)

# The medians of the small inputs paired in one process, as rows of
# engines.tsv.
paired_table <- function(paired) {
  m <- paired_medians(paired)
  if (is.null(m)) return(NULL)
  data.frame(case = paste("paired in one process,", m$case), route = m$route,
             input_mb = m$input_mb, runs = NA_integer_, seconds = m$seconds,
             peak_mb = NA_real_, above_idle_mb = NA_real_,
             call_peak_mb = NA_real_, result_mb = NA_real_,
             load_1min = NA_real_,
             note = "the median of the time a call takes, in one process")
}

engine_line_type <- function(route) {
  ifelse(route %in% names(paired_labels), 3,
         ifelse(route %in% c("process_xml", "read_xml_tables"), 2, 1))
}

engine_legend <- function(route) {
  vapply(route, function(r) {
    if (r %in% names(paired_labels)) return(paired_labels[[r]])
    if (grepl("_old$", r)) return(old_engine_label)
    if (r %in% c("process_xml", "read_xml_tables")) {
      return("default threads")
    }
    if (r == "floor_cells") return(route_label(r))
    n <- as.integer(sub("^.*_([0-9]+)$", "\\1", r))
    sprintf("%d thread%s", n, if (n == 1L) "" else "s")
  }, "", USE.NAMES = FALSE)
}

# The routes of `shown` that have a value of `y` to plot.
engine_drawn <- function(t, shown, y) {
  intersect(shown, t$route[t$route %in% shown & is.finite(t[[y]]) &
                             t[[y]] > 0])
}

# One panel of engines.png: `panel` names its routes, the value it plots,
# its labels and the black lines it adds (`extra`).
engine_panel <- function(t, panel) {
  shown <- engine_drawn(t, panel$shown, panel$y)
  if (!length(shown)) {
    graphics::plot.new()
    return(invisible())
  }
  t <- t[t$route %in% shown & is.finite(t[[panel$y]]) & t[[panel$y]] > 0, ]
  ys <- c(t[[panel$y]], unlist(lapply(panel$extra, `[[`, "y")))
  log_axis_plot(t$input_mb, ys[is.finite(ys) & ys > 0], "dump size, MB",
                panel$ylab, panel$main)
  for (route in shown) {
    mine <- t[t$route == route, ]
    mine <- mine[order(mine$input_mb), ]
    graphics::lines(mine$input_mb, mine[[panel$y]], type = "b", pch = 19,
                    lwd = 2, cex = 0.8, col = engine_colours[route],
                    lty = engine_line_type(route))
  }
  for (e in panel$extra) {
    graphics::lines(e$x, e$y, lty = e$lty, lwd = 2, col = "black")
  }
}

# `cores`, when known, goes into the titles of the panels of time.
plot_engines <- function(table, cores, path) {
  if (!nrow(table)) return(invisible())
  text_shown <- c("process_xml_old", "floor_cells", engine_text_routes,
                  "process_xml")
  file_shown <- c("read_xml_tables_old", engine_file_routes,
                  "read_xml_tables")
  # The small sizes come from the case paired in one process, dotted.
  paired_text <- grep("^process_xml_paired", names(paired_labels),
                      value = TRUE)
  paired_file <- grep("^read_xml_tables_paired", names(paired_labels),
                      value = TRUE)
  on_cores <- if (known_cores(cores)) sprintf(", %d cores", cores) else ""
  sizes <- unique(table[is.finite(table$result_mb),
                        c("input_mb", "result_mb")])
  sizes <- sizes[order(sizes$input_mb), ]
  panels <- list(
    list(shown = c(text_shown, paired_text), y = "seconds", ylab = "seconds",
         main = paste0("process_xml(text): time", on_cores)),
    list(shown = c(file_shown, paired_file), y = "seconds", ylab = "seconds",
         main = paste0("read_xml_tables(file): time", on_cores)),
    list(shown = text_shown, y = "above_idle_mb",
         ylab = "MB above idle R, the text included",
         main = "process_xml(text): peak memory"),
    list(shown = file_shown, y = "above_idle_mb",
         ylab = "MB above idle R",
         main = "read_xml_tables(file): peak memory",
         extra = list(
           list(x = sizes$input_mb, y = sizes$result_mb, lty = 3,
                label = "the result's object.size()"),
           list(x = sizes$input_mb, y = 1.5 * sizes$result_mb + 256,
                lty = 2, label = "target: 1.5 x result + 256 MB"))))

  # One legend entry per label: the thread counts are the same lines in
  # every panel.
  entries <- do.call(rbind, lapply(panels, function(panel) {
    shown <- engine_drawn(table, panel$shown, panel$y)
    extra <- panel$extra
    data.frame(label = c(engine_legend(shown),
                         vapply(extra, `[[`, "", "label")),
               col = c(unname(engine_colours[shown]),
                       rep("black", length(extra))),
               lty = c(engine_line_type(shown),
                       vapply(extra, `[[`, 0, "lty")),
               pch = c(rep(19, length(shown)), rep(NA, length(extra))))
  }))
  entries <- entries[!duplicated(entries$label), ]

  figure_device(path, legend_rows(nrow(entries), 2))
  on.exit(grDevices::dev.off())
  for (panel in panels) engine_panel(table, panel)
  figure_legend(entries$label, entries$col, entries$lty, entries$pch)
}

# Writes engines.tsv, targets.tsv and engines.png; returns those tables and
# the rows for ratios.tsv. Nothing when the run had no flattening.
engine_report <- function(flatten, calls, timings, settings, file) {
  if (is.null(flatten) || is.null(flatten$idle)) return(NULL)
  table <- engine_table(timings, flatten)
  figures <- engine_figures(calls, timings, settings, flatten)
  figures <- rbind(figures, paired_figures(flatten$paired))
  table <- rbind(table, paired_table(flatten$paired))
  write_tsv(table, file("engines", "tsv"))
  write_tsv(figures, file("targets", "tsv"))
  plot_engines(table, flatten$machine$cores, file("engines", "png"))
  list(table = table, figures = figures, ratios = engine_ratios(figures))
}

print_engines <- function(engines, flatten) {
  if (is.null(engines)) return(invisible())
  show <- engines$table
  # The routes of the case paired in one process are no child.R routes.
  known <- show$route %in% names(routes)
  show$route[known] <- route_short(show$route[known])
  cat(sprintf(paste0(
    "\nThe engines, %d cores (medians; above_idle_mb: peak RSS during the ",
    "call less the %.0f MB of an idle R process)\n"), flatten$machine$cores,
    stats::median(flatten$idle$peak_mb)))
  print_table(show)
  cat(sprintf(paste0(
    "\nAgainst the engine's targets (%d cores; load average %s at the ",
    "start, %s at the end)\n"), flatten$machine$cores,
    paste(flatten$machine$load_start, collapse = " "),
    paste(flatten$machine$load_end, collapse = " ")))
  print_table(engines$figures)
}
