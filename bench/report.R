# Turns the calls run.R measured into the tables, the ratios and the two
# plots in bench/results/, and prints the ratios.
#
# Ratios between two routes of the same case are paired: the k-th call of
# one against the k-th call of the other, which ran next to it, and the
# median of those quotients is kept. Ratios between cases (sizes, layouts)
# are quotients of the cases' medians.

route_label <- function(route) {
  vapply(route, function(r) routes[[r]]$label, "", USE.NAMES = FALSE)
}

route_short <- function(route) {
  vapply(route, function(r) routes[[r]]$short, "", USE.NAMES = FALSE)
}

route_colours <- c(
  process_xml = "#1b6ca8", read_xml_tables = "#6baed6",
  floor_parse = "#2ca02c", floor_cells = "#98df8a",
  xml2_fast = "#d95f02", xml2_idiomatic = "#e7298a", xml_df = "#7570b3",
  expand_tkey = "#1b6ca8", base_r = "#7f7f7f", data_table = "#d95f02",
  floor_expand = "#2ca02c", expand_tkey_1 = "#c6dbef",
  expand_tkey_2 = "#9ecae1", expand_tkey_4 = "#4292c6",
  expand_tkey_8 = "#08306b"
)

# The routes that run expand_tkey() on a set number of threads.
thread_routes <- function() {
  grep("^expand_tkey_[0-9]+$", names(routes), value = TRUE)
}

# The median of each case and route, with the routes that did not run.
summarise_calls <- function(calls, cases, skipped) {
  keys <- unique(calls[, c("case", "route")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    mine <- calls[calls$case == keys$case[i] & calls$route == keys$route[i], ]
    ok <- is.finite(mine$seconds)
    data.frame(case = keys$case[i], route = keys$route[i],
               runs = sum(ok),
               seconds = stats::median(mine$seconds[ok]),
               peak_mb = stats::median(mine$peak_mb[ok]),
               call_peak_mb = stats::median(mine$call_peak_mb[ok]),
               rss_before_mb = stats::median(mine$rss_mb[ok]),
               note = if (all(ok)) "" else {
                 why <- unique(mine$outcome[!ok & nzchar(mine$outcome)])
                 if (length(why)) paste(why, collapse = "; ") else
                   "stopped: over the time limit"
               })
  })
  out <- do.call(rbind, rows)
  if (!is.null(skipped) && nrow(skipped)) {
    out <- rbind(out, data.frame(case = skipped$case, route = skipped$route,
                                 runs = 0L, seconds = NA, peak_mb = NA,
                                 call_peak_mb = NA, rss_before_mb = NA,
                                 note = paste("not run:", skipped$note)))
  }
  info <- cases[match(out$case, cases$case), ]
  out <- cbind(out[, c("case", "route")], kind = info$kind,
               input_mb = info$bytes / 1e6, cells_or_rows = info$cells,
               out[, -(1:2)])
  out$ns_each <- out$seconds / out$cells_or_rows * 1e9
  order <- order(match(out$case, cases$case),
                 match(out$route, names(routes)))
  out[order, c("case", "route", "kind", "input_mb", "cells_or_rows", "runs",
               "seconds", "ns_each", "peak_mb", "call_peak_mb",
               "rss_before_mb", "note")]
}

# The median of the paired quotients num / den of one case.
paired <- function(calls, case, num, den, what = "seconds") {
  a <- calls[calls$case == case & calls$route == num, c("rep", what)]
  b <- calls[calls$case == case & calls$route == den, c("rep", what)]
  both <- merge(a, b, by = "rep")
  q <- both[[2]] / both[[3]]
  q <- q[is.finite(q)]
  if (length(q)) stats::median(q) else NA_real_
}

# The largest ordinary case, no larger than `bytes`, at which a route ran.
largest_run <- function(timings, route, bytes) {
  mine <- timings[timings$route == route & timings$kind == "ordinary" &
                    timings$runs > 0 & timings$input_mb * 1e6 <= bytes * 1.01, ]
  if (!nrow(mine)) return(NA_character_)
  mine$case[which.max(mine$input_mb)]
}

# Rows of the ratios table, added one at a time.
ratio_rows <- function() {
  rows <- list()
  list(
    add = function(job, figure, case, value, note = "") {
      # A job the run left out has no cases.
      if (!length(case)) return()
      rows[[length(rows) + 1L]] <<- data.frame(job = job, figure = figure,
                                               case = case, value = value,
                                               note = note)
    },
    table = function() do.call(rbind, rows)
  )
}

# A case's median for a route, from the timings table.
median_of <- function(timings, case, route, what = "seconds") {
  x <- timings[timings$case == case & timings$route == route, what]
  if (length(x)) x[1] else NA_real_
}

compute_ratios <- function(calls, timings, settings) {
  out <- ratio_rows()
  add <- out$add
  med <- function(case, route, what = "seconds") {
    median_of(timings, case, route, what)
  }
  ordinary <- function(bytes) sprintf("ordinary %g MB", bytes / 1e6)
  ref <- ordinary(settings$reference)
  top <- ordinary(settings$top)

  add("flatten", "time: process_xml / floor (b)", ref,
      paired(calls, ref, "process_xml", "floor_cells"))
  add("flatten", "peak RSS of the process: process_xml / floor (b)", ref,
      paired(calls, ref, "process_xml", "floor_cells", "peak_mb"))
  add("flatten", "the call's own peak memory: process_xml / floor (b)", ref,
      paired(calls, ref, "process_xml", "floor_cells", "call_peak_mb"),
      sprintf("%.0f MB against %.0f MB above the %.0f MB held before",
              med(ref, "process_xml", "call_peak_mb"),
              med(ref, "floor_cells", "call_peak_mb"),
              med(ref, "process_xml", "rss_before_mb")))
  add("flatten", "time: process_xml / floor (a)", ref,
      paired(calls, ref, "process_xml", "floor_parse"))
  add("flatten", "time: floor (b) / floor (a)", ref,
      paired(calls, ref, "floor_cells", "floor_parse"))
  for (route in c("xml2_fast", "xml2_idiomatic", "xml_df")) {
    case <- largest_run(timings, route, settings$reference)
    why <- if (is.na(case)) "" else if (case == ref) "" else
      sprintf("the largest size it ran at; %s", {
        above <- timings[timings$route == route &
                           timings$kind == "ordinary" & timings$runs == 0, ]
        if (nrow(above)) sub("^not run: ", "", above$note[1]) else
          "not run above"
      })
    add("flatten", sprintf("time: %s / process_xml", route_short(route)),
        case, if (is.na(case)) NA else
          paired(calls, case, route, "process_xml"), why)
    add("flatten", sprintf("peak RSS: %s / process_xml", route_short(route)),
        case, if (is.na(case)) NA else
          paired(calls, case, route, "process_xml", "peak_mb"), why)
  }
  for (route in c("process_xml", "floor_cells", "floor_parse")) {
    add("flatten", sprintf("time at %g MB / time at %g MB: %s",
                           settings$top / 1e6, settings$reference / 1e6,
                           route_short(route)),
        paste(top, "/", ref), med(top, route) / med(ref, route),
        sprintf("%.2f would be linear in the bytes",
                med(top, route, "input_mb") / med(ref, route, "input_mb")))
  }
  base <- ordinary(settings$shapes)
  for (kind in c("wide", "many")) {
    case <- sprintf("%s %g MB", kind, settings$shapes / 1e6)
    for (route in c("process_xml", "floor_cells")) {
      add("flatten",
          sprintf("time per cell, %s / ordinary: %s",
                  if (kind == "wide") "1 table x 1000 columns" else
                    "1000 tables", route_short(route)),
          paste(case, "/", base),
          med(case, route, "ns_each") / med(base, route, "ns_each"),
          sprintf("%.0f against %.0f ns per cell",
                  med(case, route, "ns_each"),
                  med(base, route, "ns_each")))
    }
  }
  add("flatten", "time: read_xml_tables(file) / process_xml(text)", ref,
      paired(calls, ref, "read_xml_tables", "process_xml"))
  out$table()
}

compute_expand_ratios <- function(calls, timings) {
  out <- ratio_rows()
  add <- out$add
  med <- function(case, route, what = "seconds") {
    median_of(timings, case, route, what)
  }
  cases <- unique(calls$case[startsWith(calls$case, "expand")])
  for (case in cases) {
    add("expand", "time: expand_tkey / C++ floor", case,
        paired(calls, case, "expand_tkey", "floor_expand"))
    add("expand", "time: base R / expand_tkey", case,
        paired(calls, case, "base_r", "expand_tkey"))
    add("expand", "time: data.table / expand_tkey", case,
        paired(calls, case, "data_table", "expand_tkey"))
  }
  last <- utils::tail(cases, 1)
  for (route in c("floor_expand", "base_r", "data_table")) {
    add("expand", sprintf("the call's own peak memory: %s / expand_tkey",
                          route_short(route)), last,
        paired(calls, last, route, "expand_tkey", "call_peak_mb"),
        sprintf("%.0f MB against %.0f MB", med(last, route, "call_peak_mb"),
                med(last, "expand_tkey", "call_peak_mb")))
  }
  # Threads: against the single-thread floor, and against one thread of
  # the same library, paired call by call.
  threaded <- intersect(c(thread_routes(), "expand_tkey"), calls$route)
  for (route in threaded) {
    for (case in cases) {
      add("expand", sprintf("time: %s / C++ floor", route_short(route)), case,
          paired(calls, case, route, "floor_expand"),
          if (route == "expand_tkey") "the default thread setting" else "")
    }
  }
  if ("expand_tkey_1" %in% calls$route) {
    for (route in setdiff(threaded, "expand_tkey_1")) {
      for (case in cases) {
        add("expand", sprintf("time: %s / expand_tkey 1T", route_short(route)),
            case, paired(calls, case, route, "expand_tkey_1"),
            if (route == "expand_tkey") "the default thread setting" else "")
      }
    }
  }
  out$table()
}

# Tick labels in plain figures: 0.005, 20, 1000; rows as 10k, 1M.
plain_label <- function(x) {
  vapply(x, function(v) format(v, scientific = FALSE, drop0trailing = TRUE,
                               trim = TRUE), "")
}
count_label <- function(x) {
  ifelse(x >= 1e6, paste0(plain_label(x / 1e6), "M"),
         ifelse(x >= 1e3, paste0(plain_label(x / 1e3), "k"), plain_label(x)))
}

# The plots are read at the width of a page of the site or of a README,
# 650 to 900 pixels: 8 inches at 200 dpi with text at 11 points keeps every
# label at 12 pixels or more there. The four panels of a figure share
# one legend, in a strip below them, which leaves the panels' data clear.
figure_device <- function(path, legend_rows) {
  strip <- 0.25 + 0.24 * legend_rows
  grDevices::png(path, width = 8, height = 6.8 + strip, units = "in",
                 res = 200, pointsize = 11)
  graphics::layout(matrix(c(1, 2, 3, 4, 5, 5), 3, byrow = TRUE),
                   heights = c(3.4, 3.4, strip))
  # layout() shrinks the text of three rows of panels by a third; the
  # point size above is what the figure is read at.
  graphics::par(cex = 1, mar = c(3.4, 4.6, 2.2, 0.6), mgp = c(2.2, 0.6, 0),
                cex.main = 1, font.main = 2, tcl = -0.3)
}

# The legend strip: one entry per label, in as many columns as fit.
figure_legend <- function(labels, col, lty = 1, pch = 19, ncol = 2) {
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("center", legend = labels, col = col, lty = lty,
                   pch = pch, lwd = 2, ncol = ncol, bty = "n", seg.len = 2.5)
}

legend_rows <- function(n, ncol) ceiling(n / ncol)

log_axis_plot <- function(x, y, xlab, ylab, main, x_label = plain_label) {
  graphics::plot(range(x, na.rm = TRUE), range(y, na.rm = TRUE), type = "n",
                 log = "xy", xlab = xlab, ylab = "", main = main, axes = FALSE)
  graphics::box()
  # Over a few decades the 2s and 5s would crowd out the powers of ten.
  at <- graphics::axTicks(1)
  tens <- at[abs(log10(at) - round(log10(at))) < 1e-9]
  if (length(tens) >= 4) at <- tens
  graphics::axis(1, at = at, labels = x_label(at))
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = plain_label(at), las = 1)
  graphics::mtext(ylab, side = 2, line = graphics::par("mar")[2] - 1.2,
                  cex = graphics::par("cex"))
  graphics::grid(equilogs = FALSE)
}

lines_by_route <- function(t, x, y) {
  for (route in unique(t$route)) {
    mine <- t[t$route == route & is.finite(t[[y]]), ]
    mine <- mine[order(mine[[x]]), ]
    graphics::lines(mine[[x]], mine[[y]], type = "b", pch = 19, cex = 0.8,
                    col = route_colours[route], lwd = 2)
  }
}

legend_routes <- function(routes_shown, ncol = 2) {
  figure_legend(route_label(routes_shown), route_colours[routes_shown],
                ncol = ncol)
}

plot_flatten <- function(timings, calls, settings, path) {
  # The thread counts and the old engine have a plot of their own.
  t <- timings[timings$kind == "ordinary" & timings$runs > 0 &
                 timings$route %in% flatten_routes, ]
  shown <- intersect(names(routes), t$route)
  figure_device(path, legend_rows(length(shown), 2))
  on.exit(grDevices::dev.off())

  log_axis_plot(t$input_mb, c(t$seconds, settings$limit), "dump size, MB",
                "seconds", "Time to flatten (median)")
  lines_by_route(t, "input_mb", "seconds")
  graphics::abline(h = settings$limit, lty = 3)
  graphics::text(min(t$input_mb), settings$limit, "time limit",
                 adj = c(0, 1.4), cex = 0.9)

  log_axis_plot(t$input_mb, t$peak_mb, "dump size, MB",
                "peak RSS of the process, MB",
                "Peak memory (whole process, median)")
  lines_by_route(t, "input_mb", "peak_mb")

  # Each route's time over process_xml's, paired call by call.
  rel <- do.call(rbind, lapply(unique(t$case), function(case) {
    here_routes <- setdiff(t$route[t$case == case], "process_xml")
    data.frame(case = case, route = here_routes,
               input_mb = t$input_mb[t$case == case][1],
               ratio = vapply(here_routes, function(r)
                 paired(calls, case, r, "process_xml"), 0))
  }))
  log_axis_plot(rel$input_mb, c(rel$ratio, 1), "dump size, MB",
                "time / process_xml's time",
                "Time relative to process_xml (paired)")
  graphics::abline(h = 1, col = route_colours["process_xml"], lwd = 2)
  lines_by_route(rel, "input_mb", "ratio")

  s <- timings[timings$kind %in% c("ordinary", "wide", "many") &
                 is.finite(timings$input_mb) & timings$input_mb > 0 &
                 abs(timings$input_mb - settings$shapes / 1e6) <
                   0.05 * settings$shapes / 1e6 &
                 timings$route %in% c("process_xml", "floor_cells",
                                      "floor_parse"), ]
  m <- with(s, tapply(ns_each, list(route, kind), sum))
  m <- m[intersect(c("process_xml", "floor_cells", "floor_parse"),
                   rownames(m)), intersect(c("ordinary", "wide", "many"),
                                           colnames(m)), drop = FALSE]
  graphics::barplot(m, beside = TRUE, col = route_colours[rownames(m)],
                    names.arg = c(ordinary = "ordinary",
                                  wide = "1 table,\n1000 columns",
                                  many = "1000 tables")[colnames(m)],
                    ylim = c(0, 1.4 * max(m, na.rm = TRUE)),
                    ylab = "ns per cell", las = 1, mgp = c(3.2, 1.6, 0),
                    main = sprintf("Cost per cell by layout, %g MB dumps",
                                   settings$shapes / 1e6))
  graphics::legend("topleft", legend = route_short(rownames(m)),
                   fill = route_colours[rownames(m)], bty = "n")

  legend_routes(shown)
}

known_cores <- function(cores) length(cores) == 1 && is.finite(cores)

# `cores`, when known, goes into the title of the panel of threads.
plot_expand <- function(timings, calls, path, cores = NA) {
  t <- timings[timings$kind == "expand" & timings$runs > 0, ]
  shown <- intersect(names(routes), t$route)
  others <- setdiff(shown, thread_routes())
  figure_device(path, legend_rows(length(shown), 2))
  on.exit(grDevices::dev.off())

  log_axis_plot(t$cells_or_rows, t$seconds, "rows out", "seconds",
                "Time to expand (median)", count_label)
  lines_by_route(t, "cells_or_rows", "seconds")

  rel <- do.call(rbind, lapply(unique(t$case), function(case) {
    here_routes <- setdiff(t$route[t$case == case & t$route %in% others],
                           "expand_tkey")
    data.frame(case = case, route = here_routes,
               cells_or_rows = t$cells_or_rows[t$case == case][1],
               ratio = vapply(here_routes, function(r)
                 paired(calls, case, r, "expand_tkey"), 0))
  }))
  log_axis_plot(rel$cells_or_rows, c(rel$ratio, 1), "rows out",
                "time / expand_tkey's time",
                "Time relative to expand_tkey (paired)",
                count_label)
  graphics::abline(h = 1, col = route_colours["expand_tkey"], lwd = 2)
  lines_by_route(rel, "cells_or_rows", "ratio")

  # Each thread count against the single-thread C++ floor.
  threaded <- intersect(c(thread_routes(), "expand_tkey"), t$route)
  if (length(threaded) && "floor_expand" %in% t$route) {
    rel <- do.call(rbind, lapply(unique(t$case), function(case) {
      data.frame(case = case, route = threaded,
                 cells_or_rows = t$cells_or_rows[t$case == case][1],
                 ratio = vapply(threaded, function(r)
                   paired(calls, case, r, "floor_expand"), 0))
    }))
    log_axis_plot(rel$cells_or_rows, c(rel$ratio, 1, 0.2), "rows out",
                  "time / the C++ floor's time",
                  paste0("Threads against the 1-thread floor",
                         if (known_cores(cores)) sprintf(", %d cores", cores),
                         " (paired)"),
                  count_label)
    graphics::abline(h = 1, col = route_colours["floor_expand"], lwd = 2)
    lines_by_route(rel, "cells_or_rows", "ratio")
  } else {
    graphics::plot.new()
  }

  # Below a megabyte the kernel's counts are pages of noise.
  t <- t[t$call_peak_mb >= 1 & t$route %in% others, ]
  log_axis_plot(t$cells_or_rows, t$call_peak_mb, "rows out",
                "peak memory of the call, MB",
                "The call's own peak memory (median)", count_label)
  lines_by_route(t, "cells_or_rows", "call_peak_mb")

  legend_routes(shown)
}

# The plots again from the tables of results/, for a checkout that lacks
# the last run's measurements (build/ is not kept in the repository); the
# tables are left as they are. `job` is "flatten", "expand" or "" (the
# last full run); the number of cores is not in the tables.
replot_results <- function(here, mode, job, settings) {
  out_dir <- file.path(here, "results")
  suffix <- if (mode == "full") "" else paste0("-", mode)
  path <- function(name, ext) {
    file.path(out_dir, paste0(name, suffix, ".", ext))
  }
  read <- function(name) {
    file <- path(name, "tsv")
    if (!file.exists(file)) return(NULL)
    utils::read.delim(file, stringsAsFactors = FALSE, quote = "",
                      na.strings = "", comment.char = "")
  }
  prefix <- if (nzchar(job)) paste0(job, "-") else ""
  calls <- read(paste0(prefix, "calls"))
  timings <- read(paste0(prefix, "timings"))
  if (is.null(calls) || is.null(timings)) {
    stop("no measurements to plot: neither the last run's (build/) nor ",
         path(paste0(prefix, "calls"), "tsv"))
  }
  drawn <- character()
  if (job != "expand" && all(c("wide", "many") %in% timings$kind)) {
    plot_flatten(timings, calls, settings, path("flatten", "png"))
    engines <- read("engines")
    if (!is.null(engines)) {
      plot_engines(engines, NA, path("engines", "png"))
      drawn <- c(drawn, "engines")
    }
    drawn <- c(drawn, "flatten")
  }
  if (job != "flatten" && "expand" %in% timings$kind) {
    plot_expand(timings, calls, path("expand", "png"))
    drawn <- c(drawn, "expand")
  }
  cat(sprintf("Plots drawn again from the tables in %s: %s\n", out_dir,
              paste0(drawn, ".png", collapse = ", ")))
}

# Columns padded to their widest entry, numbers to 3 significant digits.
print_table <- function(x) {
  cells <- lapply(x, function(column) {
    if (is.double(column)) {
      out <- ifelse(is.na(column), "", formatC(signif(column, 3), digits = 3,
                                               format = "fg", flag = "#"))
      sub("\\.$", "", out)
    } else {
      ifelse(is.na(column), "", as.character(column))
    }
  })
  width <- pmax(nchar(names(x)), vapply(cells, function(c)
    max(0L, nchar(c, "width")), 0L))
  pad <- function(s, w, right) {
    gap <- strrep(" ", pmax(0L, w - nchar(s, "width")))
    if (right) paste0(gap, s) else paste0(s, gap)
  }
  right <- vapply(x, is.numeric, TRUE)
  header <- mapply(pad, names(x), width, right)
  cat(paste(header, collapse = "  "), "\n", sep = "")
  body <- mapply(pad, cells, width, right, SIMPLIFY = FALSE)
  cat(paste0(do.call(paste, c(body, sep = "  ")), "\n"), sep = "")
}

write_tsv <- function(x, path) {
  numeric <- vapply(x, is.double, TRUE)
  x[numeric] <- lapply(x[numeric], signif, digits = 4)
  utils::write.table(x, path, sep = "\t", quote = FALSE, row.names = FALSE,
                     na = "")
}

# Writes the tables and the plots of a run. A run of one job alone (the
# other NULL) writes its tables under names of their own (expand-ratios.tsv,
# flatten-ratios.tsv, ...), so that those of the last full run stay; each
# plot, and the engines' tables, belong to one job and are written by any
# run that has it.
report <- function(flatten, expand, settings, mode, here, minutes) {
  calls <- rbind(flatten$calls, expand$calls)
  cases <- rbind(flatten$cases, expand$cases)
  timings <- summarise_calls(calls, cases, rbind(flatten$skipped,
                                                 expand$skipped))
  ratios <- rbind(
    if (!is.null(flatten)) compute_ratios(calls, timings, settings),
    if (!is.null(expand)) compute_expand_ratios(calls, timings)
  )
  # A run of some sizes alone takes no mem_alloc.
  alloc <- rbind(flatten$alloc, expand$alloc,
                 data.frame(job = character(), route = character(),
                            input = numeric(), mem_alloc = numeric()))
  alloc$mem_alloc_mb <- alloc$mem_alloc / 1e6
  alloc$input <- ifelse(alloc$job == "flatten",
                        sprintf("%.1f MB dump", alloc$input / 1e6),
                        sprintf("%g rows", alloc$input))
  alloc <- alloc[, c("job", "route", "input", "mem_alloc_mb")]

  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  suffix <- if (mode == "full") "" else paste0("-", mode)
  prefix <- if (is.null(flatten)) "expand-" else
    if (is.null(expand)) "flatten-" else ""
  file <- function(name, ext) {
    file.path(out_dir, paste0(name, suffix, ".", ext))
  }
  engines <- engine_report(flatten, calls, timings, settings, file)
  ratios <- rbind(ratios, engines$ratios)
  if (!is.null(flatten$paired)) {
    write_tsv(flatten$paired$calls, file("paired-calls", "tsv"))
  }
  write_tsv(calls, file(paste0(prefix, "calls"), "tsv"))
  write_tsv(timings, file(paste0(prefix, "timings"), "tsv"))
  write_tsv(ratios, file(paste0(prefix, "ratios"), "tsv"))
  write_tsv(alloc, file(paste0(prefix, "alloc"), "tsv"))
  # A run of some sizes alone has none of the other layouts to plot.
  if (!is.null(flatten) && !is.null(flatten$alloc)) {
    plot_flatten(timings, calls, settings, file("flatten", "png"))
  }
  if (!is.null(expand)) {
    plot_expand(timings, calls, file("expand", "png"), expand$machine$cores)
  }

  show <- timings
  show$route <- route_short(show$route)
  show$kind <- NULL
  cat("\nMedians (cells_or_rows: cells present in the dump, or rows out;",
      "ns_each: per cell or row)\n")
  print_table(show)
  cat("\nbench::mark() mem_alloc, R's own allocations in one call:\n")
  a <- alloc
  a$route <- route_short(a$route)
  print_table(a)
  cat("\nRatios (medians; same run)\n")
  print_table(ratios)
  print_engines(engines, flatten)
  cat(sprintf("\nThe run took %.1f minutes; written to %s\n", minutes,
              out_dir))
}

# The case of small inputs paired in one process, run alone: every pair of
# calls and the figures against their targets.
report_paired <- function(paired, mode, here, minutes) {
  out_dir <- file.path(here, "results")
  dir.create(out_dir, showWarnings = FALSE)
  suffix <- if (mode == "full") "" else paste0("-", mode)
  if (!is.null(paired)) {
    write_tsv(paired$calls, file.path(out_dir, paste0("paired-calls", suffix,
                                                      ".tsv")))
    write_tsv(paired_figures(paired),
              file.path(out_dir, paste0("paired-targets", suffix, ".tsv")))
  }
  print_paired(paired)
  cat(sprintf("\nThe run took %.1f minutes; written to %s\n", minutes,
              out_dir))
}
