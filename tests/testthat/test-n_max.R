# A read of the first rows is checked against the dump of only the records
# it keeps: those before the stop (the first record after which every
# table asked for has its rows) that come within their table's bound.

record_xml <- function(r) {
  paste0("<", r$table, ">",
         paste0("<", names(r$cells), ">", r$cells, "</", names(r$cells), ">",
                collapse = ""),
         "</", r$table, ">")
}

records_dump <- function(records) {
  paste0("<dump>\n", paste(vapply(records, record_xml, ""), collapse = "\n"),
         "\n</dump>")
}

# a, b and c interleaved, each adding columns on the way, and d only late.
look_records <- local({
  set.seed(23)
  order <- c("a", "b", "a", "c", "a", "b", "b", "a", "c", "a", "b", "d",
             "a", "c", "d", "a")
  lapply(seq_along(order), function(i) {
    t <- order[i]
    cells <- switch(t,
      a = c(a_id = i, index = i * 2, value = round(i / 3, 2)),
      b = c(b_id = i, name = paste0("n", i)),
      c = c(c_id = i, count = i, flag = if (i > 5) "TRUE" else "FALSE"),
      d = c(d_id = i, note = "late")
    )
    if (i %% 4 == 0) cells <- c(cells, extra = i)
    list(table = t, cells = as.list(cells))
  })
})

bound_of <- function(n_max, table) {
  if (is.null(names(n_max))) return(n_max)
  if (table %in% names(n_max)) n_max[[table]] else Inf
}

first_rows_expected <- function(records, n_max, tables = NULL, ...) {
  asked <- if (!is.null(tables)) tables else if (!is.null(names(n_max)))
    names(n_max)
  counts <- list()
  full <- function() {
    names_asked <- if (is.null(asked)) names(counts) else asked
    if (is.null(asked) && !length(counts)) return(identical(n_max, 0))
    all(vapply(names_asked, function(t) {
      (counts[[t]] %||% 0) >= bound_of(n_max, t)
    }, NA))
  }
  kept <- list()
  for (r in records) {
    if (full()) break
    seen <- (counts[[r$table]] %||% 0) + 1
    counts[[r$table]] <- seen
    if (seen <= bound_of(n_max, r$table)) kept <- c(kept, list(r))
  }
  out <- if (length(kept)) process_xml(records_dump(kept), ...) else
    structure(list(), names = character())
  if (is.null(tables)) return(out)
  out <- out[tables]
  for (i in seq_along(tables)) {
    if (is.null(out[[i]])) out[[i]] <- process_xml("<d><x/></d>")$x[0, 0]
  }
  names(out) <- tables
  out
}

`%||%` <- function(x, y) if (is.null(x)) y else x

n_max_cases <- list(
  list(n_max = 1),
  list(n_max = 2),
  list(n_max = 3),
  list(n_max = 0),
  list(n_max = 1e9),
  list(n_max = c(b = 1)),
  list(n_max = c(a = 2, c = 1)),
  list(n_max = c(d = 1)),
  list(n_max = 2, tables = c("c", "a")),
  list(n_max = c(a = 0), tables = c("a", "b")),
  list(n_max = c(b = 0), tables = "b"),
  list(n_max = 1, tables = c("a", "d"))
)

describe_case <- function(case) {
  paste0("n_max = ", deparse(case$n_max),
         if (!is.null(case$tables)) paste0(", tables = ", deparse(case$tables)))
}

test_that("n_max keeps each table's first rows, and stops where every table asked for has them", {
  dump <- records_dump(look_records)
  path <- dump_file(dump)
  for (types in c("character", "guess")) {
    for (case in n_max_cases) {
      expected <- first_rows_expected(look_records, case$n_max, case$tables,
                                      types = types)
      what <- paste(describe_case(case), types)
      if (is.null(case$tables)) {
        for (setting in engine_settings) {
          with_engine(setting, expect_identical(
            process_xml(dump, types = types, n_max = case$n_max), expected,
            label = paste("process_xml", what, describe_setting(setting))))
        }
      }
      for (setting in engine_settings[c(1, 3, 5)]) {
        for (chunk in c(16, 8 * 1024^2)) {
          with_engine(setting, expect_identical(
            read_xml_tables(path, chunk_size = chunk, types = types,
                            tables = case$tables, n_max = case$n_max),
            expected, label = paste("read_xml_tables", what,
                                    describe_setting(setting), chunk)))
        }
      }
    }
  }
})

test_that("n_max over several files counts the rows of all of them", {
  cut <- 7
  paths <- c(dump_file(records_dump(look_records[seq_len(cut)])),
             dump_file(records_dump(look_records[-seq_len(cut)])))
  for (case in n_max_cases) {
    expected <- first_rows_expected(look_records, case$n_max, case$tables)
    for (setting in engine_settings[c(1, 3)]) {
      with_engine(setting, expect_identical(
        read_xml_tables(paths, tables = case$tables, n_max = case$n_max),
        expected, label = describe_case(case)))
    }
  }
  # Stopped in the first file, the second is not read; `id` names the file.
  first <- read_xml_tables(paths, n_max = 2, id = "file")
  expect_identical(first$a$file, rep(paths[1], 2))
  expect_identical(first$a[-1], first_rows_expected(look_records, 2)$a)
  late <- read_xml_tables(paths, n_max = c(d = 1), id = "file")
  expect_identical(late$d$file, paths[2])
  expect_identical(table(late$a$file)[[paths[2]]], 2L)
})

test_that("text straight in the root counts as rows of the table with the empty name", {
  dump <- "<d><a>1</a>x<!-- c -->y<a>2</a> z <b/>w</d>"
  full <- process_xml(dump)
  expect_identical(process_xml(dump, n_max = 1),
                   list(a = full$a[1, , drop = FALSE], full[[2]][1, ]))
  expect_identical(names(process_xml(dump, n_max = 2)), c("a", ""))
  expect_identical(process_xml(dump, n_max = c(b = 1)), full)
})

test_that("errors after where a read of the first rows stops are not seen, and those before are", {
  after <- "<d><a><x>1</x></a><a><x>2</x></a><b>oops & </b></d>"
  expect_identical(process_xml(after, n_max = 2)$a$x, c("1", "2"))
  expect_error(process_xml(after, n_max = 3), class = "quarnex_error_parse")
  expect_identical(read_xml_tables(dump_file(after), n_max = 1)$a$x, "1")
  # Nor an end that never comes.
  cut <- "<d><a><x>1</x></a><a><x>2</x></a><a><x>3"
  expect_identical(read_xml_tables(dump_file(cut), n_max = 2)$a$x,
                   c("1", "2"))
  before <- "<d><a><x>1 & 2</x></a><a><x>2</x></a></d>"
  expect_error(process_xml(before, n_max = 1), class = "quarnex_error_parse")
  expect_error(read_xml_tables(dump_file(before), n_max = 1),
               class = "quarnex_error_parse")
})

test_that("n_max is checked before anything is read", {
  path <- dump_file("<d><a/></d>")
  bad <- list(-1, NA_real_, "1", c(1, 2), c(a = 1, a = 2), 1.5, numeric(),
              factor(1), TRUE, NaN)
  for (n_max in bad) {
    expect_error(read_xml_tables(path, n_max = n_max),
                 class = "quarnex_error_argument",
                 label = deparse(n_max))
    expect_error(process_xml("<d/>", n_max = n_max),
                 class = "quarnex_error_argument", label = deparse(n_max))
  }
  expect_snapshot(error = TRUE, {
    read_xml_tables(path, n_max = -1)
    read_xml_tables(path, n_max = c(1, 2))
    read_xml_tables(path, n_max = c(a = 1, a = 2))
  })
})

test_that("the chunked reader hands over at most n_max rows of each table in all", {
  path <- dump_file(records_dump(look_records))
  for (case in n_max_cases) {
    for (types in c("character", "guess")) {
      expected <- first_rows_expected(look_records, case$n_max, case$tables,
                                      types = types)
      expected <- expected[vapply(expected, nrow, 0L) > 0]
      for (part in c(40, 64 * 1024^2)) {
        got <- list()
        withr_options(list(quarnex.test_part_bytes = part,
                           quarnex.test_batch_bytes = 1),
          read_xml_tables_chunked(path, function(table, chunk, pos) {
            got[[table]] <<- rbind(got[[table]], chunk)
            TRUE
          }, chunk_rows = 2, tables = case$tables, n_max = case$n_max,
          types = types))
        got <- lapply(got, function(x) {
          rownames(x) <- NULL
          x
        })
        expect_identical(sort(as.character(names(got))),
                         sort(names(expected)))
        if (length(expected)) {
          expect_equal(got[names(expected)], expected,
                       label = paste(describe_case(case), types, part))
        }
      }
    }
  }
})
