# Runs a small set of calls, one for every path that allocates R objects,
# under gctorture(TRUE): R collects garbage at every allocation, so an object
# the library forgot to protect is freed and reused at once, and the result
# differs from the same call made normally (or R crashes). Each call's
# result, or its error message, must be the same both ways.
#
#   Rscript tools/gctorture.R      (make check-gctorture)

library(quarnex)

deep <- paste0(strrep("<a>", 5001), strrep("</a>", 5001))
dump <- c(
  "<?xml version='1.0'?><!-- a dump --><d>",
  "<t><k_id> 12</k_id><name>a &amp; b</name><index>1</index></t>",
  "<u><x>1</x><x>2</x>text<y_id>-3</y_id></u>",
  "<t><name>c&#0;d</name><new>n</new><k_id>99999999999</k_id></t>",
  "<t/></d>"
)
dump_file <- tempfile(fileext = ".xml")
writeLines(dump, dump_file)
zero_file <- tempfile()
writeBin(c(charToRaw("<r><t>&#12</t>"), as.raw(0), charToRaw("</r>")), zero_file)
typed <- c(
  "<d><t><a>1.5</a><b>T</b><c>x</c><d>0x1A</d><e>1i</e><k_id>7</k_id></t>",
  "<t><a>NA</a><b>F</b><c>NA</c><d>Inf</d><e>2</e><f>1e999</f></t>",
  "<t/><u><c>y</c></u><t><c>z</c><a> 2</a></t></d>"
)
typed_file <- tempfile(fileext = ".xml")
writeLines(typed, typed_file)
bad_file <- tempfile(fileext = ".xml")
writeLines(c("<d>", "<t><a>1</a></t>", "<t><a>2</a"), bad_file)
# A gzip file cut in the middle: its text ends early, and its trailer says so.
cut_file <- tempfile(fileext = ".xml.gz")
local({
  con <- gzfile(cut_file, "wb")
  writeLines(c("<d>", rep("<t><a>1</a><b>text</b></t>", 5000), "</d>"), con)
  close(con)
  bytes <- readBin(cut_file, "raw", file.size(cut_file))
  writeBin(bytes[seq_len(length(bytes) %/% 2)], cut_file)
})
in_batches <- function(code) {
  old <- options(quarnex.threads = 3, quarnex.test_batch_bytes = 1,
                 quarnex.test_typed_threaded_cells = 1,
                 quarnex.test_merge_values = 1)
  on.exit(options(old))
  code
}

runs <- data.frame(key_id = c(1L, 2L, 3L), phase_id = c(5L, NA, 6L),
                   period_offset = c(0L, 10L, NA), length = c(2L, 0L, 3L))

calls <- list(
  tables = quote(process_xml(dump)),
  no_tables = quote(process_xml("<!-- nothing -->")),
  numbers_as_text = quote(process_xml(1)),
  parse_error = quote(process_xml(c("<d><t>", "<x>1</x></t>"))),
  too_deep = quote(process_xml(deep)),
  not_text = quote(process_xml(list(1, "a"))),
  null = quote(process_xml(NULL)),
  batches_on_threads = quote(in_batches(process_xml(dump))),
  parse_error_in_batches = quote(in_batches(process_xml(c(dump, "<junk")))),
  file = quote(read_xml_tables(dump_file, window_bytes = 16)),
  file_on_threads = quote(in_batches(read_xml_tables(dump_file, threads = 3))),
  zero_byte = quote(read_xml_tables(zero_file)),
  file_parse_error = quote(read_xml_tables(bad_file)),
  several_parse_error = quote(read_xml_tables(c(dump_file, bad_file))),
  truncated = quote(read_xml_tables(cut_file)),
  published_parse_error = quote(.Call("quarnex_process_xml", "<r",
                                      PACKAGE = "quarnex")),
  bad_threads_option = quote(withCallingHandlers(
    in_batches({options(quarnex.threads = 0); process_xml(dump)}))),
  typed_guess = quote(process_xml(typed, types = "guess")),
  typed_factor = quote(process_xml(typed, types = "factor")),
  typed_given = quote(process_xml(typed, types = list(
    t = c(a = "double", b = "logical", d = "double", f = "double",
          k_id = "character"), .default = "guess"))),
  typed_error = quote(process_xml(typed, types = list(t = c(c = "integer")))),
  typed_in_batches = quote(in_batches(process_xml(typed, types = "guess"))),
  typed_problems = quote(suppressWarnings(process_xml(
    typed, types = list(t = c(c = "integer")), type_errors = "na"))),
  chosen_problems = quote(suppressWarnings(read_xml_tables(
    typed_file, tables = c("u", "t"), types = list(t = c(c = "integer")),
    type_errors = "na"))),
  listed = quote(list_xml_tables(dump_file)),
  typed_file = quote(in_batches(read_xml_tables(
    typed_file, missing = "na", types = "factor", tables = c("u", "t")))),
  several_files = quote(in_batches(read_xml_tables(
    c(dump_file, typed_file, dump_file), id = "file", types = "guess"))),
  several_listed = quote(list_xml_tables(c(typed_file, dump_file))),
  chunked = quote(in_batches(local({
    old <- options(quarnex.test_part_bytes = 1)
    on.exit(options(old))
    got <- list()
    read_xml_tables_chunked(typed_file, function(table, chunk, pos) {
      got[[length(got) + 1]] <<- list(table, chunk, pos)
    }, chunk_rows = 1, types = "guess")
    got
  }))),
  expand = quote(expand_tkey(runs)),
  expand_doubles = quote(expand_tkey(as.data.frame(lapply(runs, as.numeric)))),
  expand_list = quote(expand_tkey(as.list(runs))),
  expand_threads = quote(local({
    old <- options(quarnex.threads = 4L, quarnex.test_expand_min_rows = 1L)
    on.exit(options(old))
    expand_tkey(runs)
  })),
  expand_na_length = quote(expand_tkey(transform(runs, length = c(1L, NA, 1L)))),
  expand_negative = quote(expand_tkey(transform(runs, length = c(1L, -1L, 1L)))),
  expand_missing = quote(expand_tkey(runs[-2])),
  expand_bad_type = quote(expand_tkey(transform(runs, length = c("1", "2", "3")))),
  expand_environment = quote(expand_tkey(globalenv())),
  expand_call = quote(expand_tkey(quote(stop("run"))))
)

outcome <- function(call) {
  tryCatch(eval(call), error = function(e) {
    paste(paste(class(e), collapse = "/"), conditionMessage(e))
  })
}

failed <- character()
for (name in names(calls)) {
  expected <- outcome(calls[[name]])
  gctorture(TRUE)
  got <- outcome(calls[[name]])
  gctorture(FALSE)
  if (!identical(got, expected)) failed <- c(failed, name)
}

if (length(failed) > 0) {
  stop("different under gctorture: ", paste(failed, collapse = ", "))
}
cat("gctorture: the", length(calls), "calls give the same results\n")
