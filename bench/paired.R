# Small inputs, paired in one process: process_xml() of texts of 10 KB to
# 1 MB, read_xml_tables() and list_xml_tables() of small files and
# expand_tkey() of a 1000-row key table, each against quarnex before the
# streaming engine (or, for the listing, against the full read), call by
# call in one R process. A user calls these in a loop over many small dumps
# or texts, where a fresh process per call would measure R's start-up and
# the first call's page faults instead of the call.
#
#   Rscript bench/run.R --paired    this case alone (about 3 minutes)
#
# Sourced by run.R, which runs it in the flattening job too; run as a script
# (`Rscript bench/paired.R child ...`) it is the process that measures.
#
# Both builds are called quarnex, so the old one cannot be loaded as a
# namespace beside the new. Its R functions were one-line wrappers,
# `.Call(quarnex_process_xml, x)` and `.Call(quarnex_expand_tkey, x)`, so its
# shared library is copied under another name (quarnex_old.so) and loaded
# with dyn.load(), and its two entry points are called through their
# symbols in that library, exactly as its wrappers called them. R loads
# both libraries with RTLD_LOCAL, so each one's calls bind within itself;
# the one exception is the GNU unique symbols, which the dynamic linker
# shares between all libraries whatever the flags. paired_old_library()
# checks that those two libraries share none but constant tables of
# characters and digits, the same bytes in both.

paired_sizes <- c(10e3, 100e3, 300e3, 1e6)
paired_file_sizes <- c(10e3, 100e3)
paired_key_rows <- 1000L
# The process settings: the number of threads (NULL: the package's
# default), and the cores taskset confines the process to.
paired_settings <- list(
  default = list(threads = NULL, cpus = NULL,
                 label = "default threads"),
  one = list(threads = 1L, cpus = NULL, label = "1 thread"),
  two_cores = list(threads = 2L, cpus = "0,1",
                   label = "2 threads on 2 cores (taskset -c 0,1)")
)

paired_case <- function(bytes) {
  ifelse(bytes >= 1e6, sprintf("%g MB", bytes / 1e6),
         sprintf("%g KB", bytes / 1e3))
}

# The old engine's library under a name of its own, in `work`; stops if
# the two libraries would share more than constant tables.
paired_old_library <- function(here, work) {
  from <- file.path(old_engine_lib(here), "quarnex", "libs", "quarnex.so")
  to <- file.path(work, "quarnex_old.so")
  if (!file.copy(from, to, overwrite = TRUE)) {
    stop("cannot copy ", from, call. = FALSE)
  }
  readelf <- Sys.which("readelf")
  if (nzchar(readelf)) {
    unique_symbols <- function(so) {
      lines <- system2(readelf, c("--dyn-syms", "-W", shQuote(so)),
                       stdout = TRUE)
      fields <- strsplit(trimws(lines), "[[:space:]]+")
      kept <- vapply(fields, function(f) {
        length(f) >= 8 && f[5] == "UNIQUE" && f[7] != "UND"
      }, TRUE)
      vapply(fields[kept], `[`, "", 8)
    }
    new_so <- file.path(dirname(system.file(package = "quarnex")), "quarnex",
                        "libs", "quarnex.so")
    shared <- intersect(unique_symbols(to), unique_symbols(new_so))
    # rapidxml's character classes, its empty string, libstdc++'s digits.
    harmless <- grepl(paste0("lookup_tables|_ZZN8rapidxml8xml_baseIcE7nullstr|",
                             "__to_chars_10_impl"), shared)
    if (any(!harmless)) {
      stop("the old and the new library share the unique symbols ",
           paste(shared[!harmless], collapse = ", "),
           ": they cannot be paired in one process", call. = FALSE)
    }
  }
  to
}

# The inputs: the dumps (each the beginning of the next, as in the other
# cases), the small key table and the large one.
paired_inputs <- function(work, settings) {
  paths <- file.path(work, sprintf("paired-%s.xml",
                                   gsub(" ", "", paired_case(paired_sizes))))
  dumps <- write_dumps(paths, paired_sizes, ordinary_schema())
  keys <- file.path(work, "paired-keys.rds")
  saveRDS(generate_runs(paired_key_rows, seed = 1), keys, compress = FALSE)
  big <- file.path(work, "paired-big-keys.rds")
  saveRDS(generate_runs(settings$paired_big_rows, seed = 2), big,
          compress = FALSE)
  list(dumps = dumps, keys = keys, big = big)
}

# Runs the measuring process for each setting; returns every pair of calls.
bench_paired <- function(work, here, settings) {
  if (!is.null(old_engine_missing)) {
    cat(sprintf("The paired case is left out: %s.\n", old_engine_missing))
    return(NULL)
  }
  started <- Sys.time()
  old_so <- paired_old_library(here, work)
  inputs <- paired_inputs(work, settings)
  plan <- file.path(work, "paired-inputs.rds")
  saveRDS(list(sizes = paired_sizes,
               paths = vapply(inputs$dumps, `[[`, "", "path"),
               file_sizes = paired_file_sizes, keys = inputs$keys,
               big = inputs$big, big_calls = settings$paired_big_calls,
               reps = settings$paired_reps, least = settings$paired_least,
               old_so = old_so), plan)
  calls <- NULL
  load <- NULL
  for (name in names(paired_settings)) {
    s <- paired_settings[[name]]
    if (!is.null(s$cpus) && (!nzchar(Sys.which("taskset")) ||
                             parallel::detectCores() < 2)) {
      cat(sprintf("  %s: left out (taskset or a second core is missing)\n",
                  s$label))
      next
    }
    out <- file.path(work, sprintf("paired-%s.tsv", name))
    command <- c(file.path(R.home("bin"), "Rscript"), "--vanilla",
                 file.path(here, "paired.R"), "child", name, plan, out)
    if (!is.null(s$cpus)) command <- c("taskset", "-c", s$cpus, command)
    load <- rbind(load, data.frame(setting = name,
                                   load_1min = load_average()[1]))
    status <- system2(command[1], command[-1])
    if (status != 0) stop("the paired case failed on ", s$label, call. = FALSE)
    calls <- rbind(calls, utils::read.delim(out, stringsAsFactors = FALSE))
  }
  cat(sprintf("%18s %.0f s\n", "",
              as.double(Sys.time() - started, units = "secs")))
  unlink(c(inputs$keys, inputs$big, vapply(inputs$dumps, `[[`, "", "path")))
  list(calls = calls, load = load)
}

# The pairs, each with its target: the figure is the median of the paired
# quotients new / baseline.
paired_pairs <- data.frame(
  pair = c("process_xml", "read_xml_tables", "list_xml_tables",
           "expand_tkey", "expand_tkey_after"),
  label = c("process_xml / the old engine's",
            "read_xml_tables / (readChar() + the old engine's process_xml)",
            "list_xml_tables / read_xml_tables",
            "expand_tkey, 1000-row key table / the old engine's",
            paste("expand_tkey, 1000-row key table / the old engine's, after",
                  "large expansions on threads")),
  stringsAsFactors = FALSE
)

paired_target <- function(pair, case) {
  switch(pair,
    process_xml = if (case == "10 KB") "<= 1.2" else "<= 1.1",
    read_xml_tables = "<= 1.5",
    list_xml_tables = "<= 1",
    "<= 1.05")
}

# targets.tsv's rows for the case: the figure, its case, value and target,
# as engine_figures() gives them.
paired_figures <- function(paired) {
  calls <- paired$calls
  if (is.null(calls) || !nrow(calls)) return(NULL)
  keys <- unique(calls[, c("setting", "pair", "case")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    mine <- calls[calls$setting == k$setting & calls$pair == k$pair &
                    calls$case == k$case, ]
    value <- stats::median(mine$new_seconds / mine$base_seconds)
    target <- paired_target(k$pair, k$case)
    bound <- as.numeric(sub("^<= ", "", target))
    data.frame(
      figure = sprintf("time, paired in one process, %s: %s",
                       paired_settings[[k$setting]]$label,
                       paired_pairs$label[paired_pairs$pair == k$pair]),
      case = if (startsWith(k$pair, "expand")) "1000 rows in" else k$case,
      value = value, target = target,
      met = if (value <= bound) "yes" else "no",
      note = sprintf(paste("%d pairs, of %d and %d calls; %.3g ms against",
                           "%.3g ms a call%s"),
                     nrow(mine), mine$new_calls[1], mine$base_calls[1],
                     1e3 * stats::median(mine$new_seconds),
                     1e3 * stats::median(mine$base_seconds),
                     if (k$pair == "expand_tkey_after") sprintf(
                       paste0("; after %d expansions of %.3g rows in on %d ",
                              "threads"), mine$big_calls[1],
                       mine$big_rows[1], mine$big_threads[1]) else ""))
  })
  out <- do.call(rbind, rows)
  order <- order(match(keys$pair, paired_pairs$pair),
                 match(keys$setting, names(paired_settings)),
                 as.numeric(sub(" .*", "", keys$case)) *
                   ifelse(grepl("MB", keys$case), 1e6, 1e3))
  out[order, ]
}

# The per-call medians for engines.png and engines.tsv: process_xml and
# read_xml_tables on the default threads and on one thread, and the old
# engine (from the default process), as routes of their own.
paired_medians <- function(paired) {
  calls <- paired$calls
  if (is.null(calls) || !nrow(calls)) return(NULL)
  rows <- NULL
  for (pair in c("process_xml", "read_xml_tables")) {
    for (setting in c("default", "one")) {
      mine <- calls[calls$pair == pair & calls$setting == setting, ]
      for (case in unique(mine$case)) {
        at <- mine[mine$case == case, ]
        rows <- rbind(rows, data.frame(
          route = sprintf("%s_paired_%s", pair, setting), case = case,
          input_mb = at$bytes[1] / 1e6,
          seconds = stats::median(at$new_seconds)))
        if (setting == "default") {
          rows <- rbind(rows, data.frame(
            route = sprintf("%s_paired_old", pair), case = case,
            input_mb = at$bytes[1] / 1e6,
            seconds = stats::median(at$base_seconds)))
        }
      }
    }
  }
  rows
}

paired_labels <- c(
  process_xml_paired_default = "default threads, in one process",
  process_xml_paired_one = "1 thread, in one process",
  process_xml_paired_old = "before the streaming engine, in one process",
  read_xml_tables_paired_default = "default threads, in one process",
  read_xml_tables_paired_one = "1 thread, in one process",
  read_xml_tables_paired_old = "before the streaming engine, in one process"
)
paired_colours <- c(
  process_xml_paired_default = "#7b3294", process_xml_paired_one = "#9ecae1",
  process_xml_paired_old = "#d62728",
  read_xml_tables_paired_default = "#7b3294",
  read_xml_tables_paired_one = "#9ecae1",
  read_xml_tables_paired_old = "#d62728"
)

print_paired <- function(paired) {
  figures <- paired_figures(paired)
  if (is.null(figures)) return(invisible())
  cat(sprintf(paste0("\nSmall inputs, paired in one process (%d cores; load ",
                     "average %s as each process began)\n"),
              parallel::detectCores(),
              paste(sprintf("%.2f", paired$load$load_1min), collapse = ", ")))
  print_table(figures)
}

# ---- the measuring process ---------------------------------------------------

# Seconds per call of f(x), over `n` calls.
paired_time <- function(f, x, n) {
  start <- Sys.time()
  for (i in seq_len(n)) f(x)
  as.double(Sys.time() - start, units = "secs") / n
}

# How many calls of f(x) take `least` seconds.
paired_calls_for <- function(f, x, least) {
  n <- 1L
  repeat {
    if (paired_time(f, x, n) * n >= least) return(n)
    n <- n * 2L
  }
}

# `reps` pairs of measurements, the two sides taking turns at going first;
# each side's call is repeated as often as it takes to last `least`
# seconds, and the figures are seconds per call.
paired_measure <- function(pair, case, bytes, new, base, x, plan, setting) {
  new(x)
  base(x)
  n_new <- paired_calls_for(new, x, plan$least)
  n_base <- paired_calls_for(base, x, plan$least)
  out <- data.frame(setting = setting, pair = pair, case = case,
                    bytes = bytes, rep = seq_len(plan$reps), new_calls = n_new,
                    base_calls = n_base, new_seconds = NA_real_,
                    base_seconds = NA_real_)
  for (r in seq_len(plan$reps)) {
    if (r %% 2 == 1) {
      out$new_seconds[r] <- paired_time(new, x, n_new)
      out$base_seconds[r] <- paired_time(base, x, n_base)
    } else {
      out$base_seconds[r] <- paired_time(base, x, n_base)
      out$new_seconds[r] <- paired_time(new, x, n_new)
    }
  }
  out
}

paired_child <- function(setting, plan_path, out_path) {
  plan <- readRDS(plan_path)
  threads <- paired_settings[[setting]]$threads
  options(quarnex.threads = threads)
  loadNamespace("quarnex")
  dll <- dyn.load(plan$old_so, local = TRUE, now = TRUE)
  old_process_symbol <- getNativeSymbolInfo("quarnex_process_xml", dll)
  old_expand_symbol <- getNativeSymbolInfo("quarnex_expand_tkey", dll)
  old_process_xml <- function(x) .Call(old_process_symbol, x)
  old_expand_tkey <- function(x) .Call(old_expand_symbol, x)
  old_read <- function(path) {
    old_process_xml(readChar(path, file.size(path), useBytes = TRUE))
  }
  agree <- function(what, a, b) {
    if (!identical(a, b)) {
      stop(what, ": the two sides disagree:\n",
           paste(format(all.equal(a, b)), collapse = "\n"), call. = FALSE)
    }
  }
  calls <- NULL
  for (i in seq_along(plan$sizes)) {
    path <- plan$paths[i]
    case <- paired_case(plan$sizes[i])
    bytes <- file.size(path)
    text <- readChar(path, bytes, useBytes = TRUE)
    agree(paste("process_xml at", case), quarnex::process_xml(text),
          old_process_xml(text))
    calls <- rbind(calls, paired_measure("process_xml", case, bytes,
                                         quarnex::process_xml,
                                         old_process_xml, text, plan, setting))
    if (plan$sizes[i] %in% plan$file_sizes) {
      tables <- quarnex::read_xml_tables(path)
      agree(paste("read_xml_tables at", case), tables, old_read(path))
      listing <- quarnex::list_xml_tables(path)
      agree(paste("list_xml_tables at", case),
            list(listing$table, listing$rows, listing$columns),
            list(names(tables), unname(vapply(tables, nrow, 1L)),
                 unname(lapply(tables, names))))
      calls <- rbind(
        calls,
        paired_measure("read_xml_tables", case, bytes,
                       quarnex::read_xml_tables, old_read, path, plan,
                       setting),
        paired_measure("list_xml_tables", case, bytes,
                       quarnex::list_xml_tables, quarnex::read_xml_tables,
                       path, plan, setting))
    }
  }
  keys <- readRDS(plan$keys)
  agree("expand_tkey", quarnex::expand_tkey(keys), old_expand_tkey(keys))
  calls <- rbind(calls, paired_measure("expand_tkey", "1000 rows", NA,
                                       quarnex::expand_tkey, old_expand_tkey,
                                       keys, plan, setting))
  # Large threaded expansions, as a session might run before a small one.
  big <- readRDS(plan$big)
  big_threads <- if (setting == "two_cores") 2L else 8L
  options(quarnex.threads = big_threads)
  for (i in seq_len(plan$big_calls)) out <- quarnex::expand_tkey(big)
  rm(out, big)
  options(quarnex.threads = threads)
  after <- paired_measure("expand_tkey_after", "1000 rows", NA,
                          quarnex::expand_tkey, old_expand_tkey, keys, plan,
                          setting)
  calls <- rbind(calls, after)
  calls$big_calls <- plan$big_calls
  calls$big_rows <- nrow(readRDS(plan$big))
  calls$big_threads <- big_threads
  utils::write.table(calls, out_path, sep = "\t", quote = FALSE,
                     row.names = FALSE)
}

if (sys.nframe() == 0L && identical(commandArgs(TRUE)[1], "child")) {
  args <- commandArgs(TRUE)
  paired_child(args[2], args[3], args[4])
}
