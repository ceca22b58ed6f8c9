# Every route the benchmarks time, by name: which job it does, the function
# that does it, what it is given, the packages its process loads before the
# clock starts (so that no route is charged for loading a namespace), the R
# options set before the clock starts, and its names in plots and in
# tables.
#
#   text   the dump as one string, read into memory before the clock starts
#   file   the dump's path
#   runs   the key table, read from an .rds file before the clock starts
#
# A flattening route may also have `args`, more arguments for its function
# (read_xml_tables()' `threads`, `tables` or `progress`); `library = "old"`, to load quarnex as it
# was before the streaming engine (old_engine.R) in place of build/lib; and
# `cpus`, the cores taskset(1) confines its process to.

routes <- list(
  process_xml = list(
    job = "flatten", fun = "quarnex_text", input = "text",
    packages = "quarnex", label = "process_xml(text), default threads",
    short = "process_xml"),
  read_xml_tables = list(
    job = "flatten", fun = "quarnex_file", input = "file",
    packages = "quarnex", label = "read_xml_tables(file), default threads",
    short = "read_xml_tables"),
  process_xml_old = list(
    job = "flatten", fun = "quarnex_text", input = "text",
    packages = "quarnex", library = "old",
    label = "process_xml(text), quarnex before the streaming engine",
    short = "process_xml old"),
  read_xml_tables_old = list(
    job = "flatten", fun = "quarnex_file", input = "file",
    packages = "quarnex", library = "old",
    label = "read_xml_tables(file), quarnex before the streaming engine",
    short = "read_xml_tables old"),
  floor_parse = list(
    job = "flatten", fun = "floor_parse", input = "text",
    packages = "Rcpp", floors = TRUE, label = "floor (a): copy + parse",
    short = "floor (a)"),
  floor_cells = list(
    job = "flatten", fun = "floor_cells", input = "text",
    packages = "Rcpp", floors = TRUE,
    label = "floor (b): parse + an R value per cell",
    short = "floor (b)"),
  xml2_fast = list(
    job = "flatten", fun = "xml2_fast", input = "text",
    packages = "xml2", label = "xml2, fastest",
    short = "xml2 fastest"),
  xml2_idiomatic = list(
    job = "flatten", fun = "xml2_idiomatic", input = "text",
    packages = "xml2", label = "xml2, idiomatic",
    short = "xml2 idiomatic"),
  xml_df = list(
    job = "flatten", fun = "xmlpkg_tables", input = "text",
    packages = "XML", label = "XML::xmlToDataFrame",
    short = "xmlToDataFrame"),
  expand_tkey = list(
    job = "expand", fun = "quarnex_expand", input = "runs",
    packages = "quarnex", label = "expand_tkey()",
    short = "expand_tkey"),
  base_r = list(
    job = "expand", fun = "base_expand", input = "runs",
    packages = character(), label = "base R: rep.int + sequence",
    short = "base R"),
  data_table = list(
    job = "expand", fun = "datatable_expand", input = "runs",
    packages = "data.table", label = "data.table",
    short = "data.table"),
  floor_expand = list(
    job = "expand", fun = "floor_expand", input = "runs",
    packages = "Rcpp", floors = TRUE, label = "floor: C++ loop",
    short = "C++ floor")
)

# A quarnex route on `n` threads, set by the option quarnex.threads before
# the clock starts; its names are `label` and `short` with the count, then
# `label_end` and `short_end`. `...` holds more fields.
option_threads_route <- function(job, fun, input, n, label, short,
                                 label_end = "", short_end = "", ...) {
  list(job = job, fun = fun, input = input, packages = "quarnex",
       options = list(quarnex.threads = n), ...,
       label = sprintf("%s, %d thread%s%s", label, n,
                       if (n == 1L) "" else "s", label_end),
       short = sprintf("%s %dT%s", short, n, short_end))
}

# expand_tkey() on a set number of threads, besides the default route above
# (the option's default: every core).
expand_thread_counts <- c(1L, 2L, 4L, 8L)
for (n in expand_thread_counts) {
  routes[[sprintf("expand_tkey_%d", n)]] <- option_threads_route(
    "expand", "quarnex_expand", "runs", n, "expand_tkey()", "expand_tkey")
}

# The flattening engine on a set number of threads, the calling one
# included, besides the default routes above (the package's default: half
# the cores). process_xml() takes the count from the option, read_xml_tables()
# from its argument; both are set before the clock starts. The routes pinned
# to two cores emulate a two-core machine on a larger one: the other cores
# stay busy with whatever else runs, so they show the threads' overhead, not
# a real small machine's memory bandwidth.
flatten_thread_counts <- c(1L, 2L, 4L, 8L)
for (n in flatten_thread_counts) {
  routes[[sprintf("process_xml_%d", n)]] <- option_threads_route(
    "flatten", "quarnex_text", "text", n, "process_xml(text)", "process_xml")
}
for (n in flatten_thread_counts) {
  routes[[sprintf("read_xml_tables_%d", n)]] <- list(
    job = "flatten", fun = "quarnex_file", input = "file",
    packages = "quarnex", args = list(threads = n),
    label = sprintf("read_xml_tables(file, threads = %d)", n),
    short = sprintf("read_xml_tables %dT", n))
}
for (n in 1:2) {
  routes[[sprintf("process_xml_%d_on_2_cores", n)]] <- option_threads_route(
    "flatten", "quarnex_text", "text", n, "process_xml(text)", "process_xml",
    label_end = ", pinned to 2 cores", short_end = " on 2 cores",
    cpus = "0,1")
}
rm(n)

# read_xml_tables() doing less than a full read, and doing more: one table
# of the dump (tariff, some 8% of the ordinary dumps' records), the list
# of its tables, and the progress bar forced on against the same call with
# it off, on the default threads. cli shows a bar only once a read has
# lasted cli.progress_show_after seconds (2 by default), so that option is
# 0 for both sides of the pair; the bar goes to stderr, which the run
# sends to a file.
routes$read_xml_tables_tariff <- list(
  job = "flatten", fun = "quarnex_file", input = "file",
  packages = "quarnex", args = list(tables = "tariff"),
  label = "read_xml_tables(file, tables = \"tariff\")",
  short = "read_xml_tables tariff")
routes$list_xml_tables <- list(
  job = "flatten", fun = "quarnex_list", input = "file",
  packages = "quarnex", label = "list_xml_tables(file)",
  short = "list_xml_tables")
for (on in c(TRUE, FALSE)) {
  routes[[paste0("read_xml_tables_progress_", if (on) "on" else "off")]] <-
    list(job = "flatten", fun = "quarnex_file", input = "file",
         packages = "quarnex", args = list(progress = on),
         options = list(cli.progress_show_after = 0),
         label = sprintf("read_xml_tables(file, progress = %s)", on),
         short = sprintf("read_xml_tables progress %s",
                         if (on) "on" else "off"))
}
rm(on)

# Typed reads (bench/types.R): guessed and factor columns on 8 threads and
# on 1, the character read followed by type.convert() or by readr's
# type_convert() of every character column, and pandas.read_xml() in a
# Python process of its own (`python`: bench/pandas_route.py, in the place of
# child.R).
for (type in c("guess", "factor")) {
  for (n in c(1L, 8L)) {
    routes[[sprintf("read_types_%s_%d", type, n)]] <- list(
      job = "types", fun = "quarnex_file", input = "file",
      packages = "quarnex", args = list(threads = n, types = type),
      label = sprintf("read_xml_tables(file, threads = %d, types = \"%s\")",
                      n, type),
      short = sprintf("%s %dT", type, n))
  }
}
routes$read_types_convert_8 <- list(
  job = "types", fun = "quarnex_convert", input = "file",
  packages = "quarnex", args = list(threads = 8L),
  label = "read_xml_tables(file, threads = 8), then type.convert() of every character column",
  short = "character 8T + type.convert")
routes$read_types_readr_8 <- list(
  job = "types", fun = "quarnex_readr", input = "file",
  packages = c("quarnex", "readr"), args = list(threads = 8L),
  label = "read_xml_tables(file, threads = 8), then readr::type_convert() of every table",
  short = "character 8T + readr::type_convert")
routes$pandas_read_xml <- list(
  job = "types", python = TRUE, input = "file", packages = character(),
  label = "pandas.read_xml(), one call per table (lxml)",
  short = "pandas.read_xml")
rm(type, n)

route_files <- c("generate.R", "quarnex.R", "xml2.R", "xmlpkg.R", "base.R",
                 "datatable.R", "floors.R", "old_engine.R")

source_routes <- function(here) {
  for (file in route_files) source(file.path(here, file))
}

# The input a route is given, from the path of the case's input file.
route_input <- function(route, path) {
  switch(routes[[route]]$input,
    text = readChar(path, file.size(path), useBytes = TRUE),
    file = path,
    runs = readRDS(path)
  )
}

# Loads what a route needs and sets its options, so that its call does
# nothing else.
prepare_route <- function(route, here) {
  if (identical(routes[[route]]$library, "old")) old_engine_load(here)
  for (package in routes[[route]]$packages) loadNamespace(package)
  if (length(routes[[route]]$options)) options(routes[[route]]$options)
  if (isTRUE(routes[[route]]$floors)) floors_build(here)
  fun <- match.fun(routes[[route]]$fun)
  args <- routes[[route]]$args
  if (length(args)) function(input) do.call(fun, c(list(input), args)) else fun
}
