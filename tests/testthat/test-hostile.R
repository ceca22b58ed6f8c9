# Inputs made to break the parser, the assembly of the tables or the key
# expansion. Each must give a result or an R error of a known class, and
# leave R able to go on: after every case a small ordinary call must still
# work. Cases marked `large` build inputs of tens of megabytes or more and
# are left out when QUARNEX_TEST_LIGHT=true.

parse_error <- cpp_error("parse", "rapidxml::parse_error")
not_compatible <- cpp_error("argument", "Rcpp::not_compatible")
no_column <- cpp_error("argument", "Rcpp::index_out_of_bounds")
invalid_argument <- cpp_error("argument", "std::invalid_argument")
not_a_table <- "^Could not convert using R function: as.data.frame.$"

# What a call gave: list(value = ) or, when it failed, list(error = ).
outcome_of <- function(expr) {
  tryCatch(list(value = expr), error = function(e) list(error = e))
}

# A case gives `value` (compared with identical()), or passes `check`, or
# fails with the condition class `error` and a message matching `message`.
# A case the library does not yet meet names the `fault` it shows.
hostile <- function(name, run, value = NULL, check = NULL, error = NULL,
                    message = NULL, warning = NULL, large = FALSE,
                    fault = NULL) {
  list(name = name, run = run, value = value, check = check, error = error,
       message = message, warning = warning, large = large, fault = fault)
}

# The data frame conversion splices its argument into a call unquoted, so a
# symbol or a call given as the table is evaluated in the global environment.

# The bytes of the one cell of column v in table t.
cell_bytes <- function(text) {
  out <- process_xml(sprintf("<r><t><v>%s</v></t></r>", text))
  charToRaw(out$t$v)
}

# Names and values in which the same bytes stand everywhere text can.
with_bytes <- function(bytes) {
  s <- rawToChar(bytes)
  out <- process_xml(sprintf("<r><t%s a='%s'><v%s>%s</v%s></t%s></r>",
                             s, s, s, s, s, s))
  lapply(list(names(out), names(out[[1]]), out[[1]][[1]]), charToRaw)
}

million_runs <- function(...) {
  n <- 1e6
  x <- data.frame(key_id = seq_len(n), phase_id = 1L, period_offset = 0L,
                  length = 2L)
  last <- list(...)
  for (column in names(last)) {
    if (is.double(last[[column]])) x[[column]] <- as.double(x[[column]])
    x[[column]][n] <- last[[column]]
  }
  x
}

# Every outcome a cut document may have: no tables when no element has
# begun, else a parse error that points no further than the cut.
check_prefixes <- function(outcomes) {
  for (o in outcomes) {
    if (is.null(o$error)) {
      expect_identical(o$value, no_tables(), label = o$label)
    } else {
      expect_identical(class(o$error), parse_error, label = o$label)
      at <- as.numeric(sub(".*byte offset ([0-9]+)\\)$", "\\1",
                           conditionMessage(o$error)))
      expect_lte(at, o$bytes, label = o$label)
    }
  }
}

small_document <- paste0(
  "\ufeff<?xml version='1.0'?><!-- c --><r a=\"1\"><t><v_id> 5</v_id>",
  "<s>caf\u00e9 &amp; &#x263A;\U0001d11e</s><![CDATA[x]]><?pi d?></t><u/></r>"
)

# XML allows references to its characters alone: tab, LF, CR and the
# code points from U+20 on, but surrogates, U+FFFE and U+FFFF.
references <- list(
  list("&#x10FFFF;", as.raw(c(0xf4, 0x8f, 0xbf, 0xbf))),
  list("&#13;", as.raw(0x0d)),
  list("&#x9;", as.raw(0x09)),
  list("&unknown;", charToRaw("&unknown;"),
       "references? to entities the reader does not expand"),
  list("&#0;", "invalid numeric character entity"),
  list("a&#0;b", "invalid numeric character entity"),
  list("&#;", "invalid numeric character entity"),
  list("&#x;", "invalid numeric character entity"),
  list("&#1;", "invalid numeric character entity"),
  list("&#xD800;", "invalid numeric character entity"),
  list("&#xFFFE;", "invalid numeric character entity"),
  # The parser reads decimal references with the hex digits as well, and
  # wide numbers modulo 2^64: neither is a character reference.
  list("&#1a;", "invalid numeric character entity"),
  list("&#x10000000000000041;", "invalid numeric character entity"),
  list("&#18446744073709551681;", "invalid numeric character entity"),
  list("&#x110000;", "invalid numeric character entity"),
  list("&#xFFFFFFFF;", "invalid numeric character entity"),
  list("&#99999999999999999999999999;", "invalid numeric character entity"),
  list("&#-1;", "expected ;"),
  list("&#X41;", "expected ;"),
  list("a & b", "& that starts no reference"),
  list("&amp", "& that starts no reference")
)

bad_utf8 <- list(
  as.raw(c(0xff, 0xfe)), as.raw(0x80), as.raw(c(0xc0, 0xaf)),
  as.raw(c(0xed, 0xa0, 0x80)), as.raw(c(0xf8, 0x88, 0x80, 0x80, 0x80)),
  as.raw(c(0xf0, 0x9f))
)

hostile_cases <- c(
  list(
    hostile("a million levels of nesting",
      function() process_xml(paste0(strrep("<a>", 1e6), strrep("</a>", 1e6))),
      error = parse_error, large = TRUE,
      message = "^document is nested too deeply: more than 5000 levels of elements at line 1, column 15001 \\(byte offset 15000\\)$"),
    hostile("a million levels of nesting inside a field",
      function() {
        process_xml(c("<r><t><v>", strrep("<a>", 1e6), strrep("</a>", 1e6),
                      "</v></t></r>"))
      },
      error = parse_error, message = "^document is nested too deeply",
      large = TRUE),
    hostile("a million unclosed levels with attributes",
      function() process_xml(strrep("<a x='>' >", 1e6)),
      error = parse_error, message = "nested too deeply.*byte offset 50000\\)$",
      large = TRUE),
    hostile("one text node of 100 MB",
      function() {
        big <- strrep("x", 1e8)
        identical(process_xml(c("<r><t><v>", big, "</v></t></r>"))$t$v, big)
      },
      value = TRUE, large = TRUE),
    hostile("character data of 100 MB beside the fields",
      function() {
        big <- strrep("<", 1e8)
        out <- process_xml(c("<r><t><v/><![CDATA[", big, "]]></t></r>"))
        list(names(out$t), identical(out$t[[2]], big))
      },
      value = list(c("v", ""), TRUE), large = TRUE),
    hostile("a table name of 100 MB",
      function() nchar(names(process_xml(c("<r><", strrep("n", 1e8), "/></r>"))),
                       "bytes"),
      value = 1e8L, large = TRUE),
    hostile("100,000 tables",
      function() {
        out <- process_xml(c("<r>", sprintf("<t%d/>", 1:1e5), "</r>"))
        list(identical(names(out), paste0("t", 1:1e5)),
             unique(vapply(out, nrow, 0L)), unique(lengths(out)))
      },
      value = list(TRUE, 1L, 0L), large = TRUE),
    hostile("100,000 columns in one record",
      function() {
        out <- process_xml(c("<r><t>", sprintf("<c%d>%d</c%d>", 1:1e5, 1:1e5, 1:1e5),
                             "</t></r>"))
        list(dim(out$t), identical(names(out$t), paste0("c", 1:1e5)),
             identical(unlist(out$t, use.names = FALSE), as.character(1:1e5)))
      },
      value = list(c(1L, 100000L), TRUE, TRUE), large = TRUE),
    hostile("100,000 columns of one name in one record",
      function() {
        out <- process_xml(c("<r><t>", strrep("<c>v</c>", 1e5), "</t></r>"))
        list(dim(out$t), unique(names(out$t)))
      },
      value = list(c(1L, 100000L), "c"), large = TRUE,
      warning = "99,999 cells given again in a record"),
    hostile("100,000 new id columns in a later record",
      function() {
        out <- process_xml(c("<r><t/><t>", sprintf("<c%d_id>%d</c%d_id>", 1:1e5, 1:1e5, 1:1e5),
                             "</t></r>"))
        list(dim(out$t), identical(unlist(out$t[2, ], use.names = FALSE), 1:1e5),
             all(unlist(out$t[1, ]) == 0L))
      },
      value = list(c(2L, 100000L), TRUE, TRUE), large = TRUE),
    hostile("a malformed text in a million one-byte pieces",
      function() {
        text <- paste0("<r>", strrep("<t><v>1</v></t>\n", 7e4), "</r")
        process_xml(strsplit(text, "")[[1]])
      },
      error = parse_error, large = TRUE,
      message = "^expected > at line 70001, column 4 \\(byte offset 1120006\\)$"),
    hostile("id cells beyond the 32-bit range",
      function() {
        cells <- c("2147483648", "-2147483649", strrep("9", 30),
                   "-9223372036854775808", "18446744073709551617",
                   paste0(strrep("0", 1000), "42"), strrep("7", 1e5),
                   "-0", "+2147483647")
        process_xml(dump(sprintf("<t><n_id>%s</n_id></t>", cells)))$t$n_id
      },
      value = c(2147483647L, -2147483647L, 2147483647L, -2147483647L,
                2147483647L, 42L, 2147483647L, 0L, 2147483647L),
      warning = "6 `_id` cells that atoi\\(\\) does not read whole"),
    hostile("invalid UTF-8 after the root element",
      function() process_xml(rawToChar(c(charToRaw("<r/>"), as.raw(0xe2)))),
      error = parse_error, message = "^expected < at line 1, column 5 "),
    hostile("every prefix of a small document",
      function() {
        bytes <- charToRaw(small_document)
        lapply(seq_along(bytes) - 1L, function(n) {
          c(outcome_of(process_xml(rawToChar(bytes[seq_len(n)]))),
            list(bytes = n, label = sprintf("the first %d bytes", n)))
        })
      },
      check = check_prefixes),
    hostile("a million-row key table whose last length is negative",
      function() expand_tkey(million_runs(length = -1L)),
      error = invalid_argument, large = TRUE,
      message = "^row 1000000: length is negative \\(-1\\)$"),
    hostile("a million-row key table whose last run passes the last period",
      function() expand_tkey(million_runs(period_offset = 2147483646L)),
      error = invalid_argument, large = TRUE,
      message = "^row 1000000: period_offset \\+ length is 2147483648, beyond the largest period 2147483646$"),
    hostile("a million-row key table whose last length is missing",
      function() expand_tkey(million_runs(length = NA)),
      error = invalid_argument, message = "^row 1000000: length is NA$",
      large = TRUE),
    hostile("a million-row key table whose last length is a double past the integers",
      function() expand_tkey(million_runs(length = 3e9)),
      error = invalid_argument, message = "^row 1000000: length is NA$",
      warning = "NAs introduced by coercion to integer range", large = TRUE),
    hostile("a million-row key table whose lengths add up past a data frame",
      function() {
        x <- million_runs()
        x$length <- 3000L
        expand_tkey(x)
      },
      error = cpp_error("limit", "std::length_error"),
      message = "add up to 3000000000 rows", large = TRUE),
    hostile("a million-row key table with a missing offset at the end",
      function() {
        out <- expand_tkey(million_runs(period_offset = NA_integer_))
        list(nrow(out), tail(out$period_id, 3), tail(out$key, 1))
      },
      value = list(2000000L, c(2L, NA, NA), 1000000L), large = TRUE)
  ),
  lapply(references, function(ref) {
    if (is.raw(ref[[2]])) {
      hostile(paste("the reference", ref[[1]]), function() cell_bytes(ref[[1]]),
              value = ref[[2]], warning = if (length(ref) > 2) ref[[3]])
    } else {
      hostile(paste("the reference", ref[[1]]), function() cell_bytes(ref[[1]]),
              error = parse_error, message = paste0("^", ref[[2]], " at "))
    }
  }),
  lapply(bad_utf8, function(bytes) {
    hostile(paste("the invalid UTF-8", paste(bytes, collapse = " "),
                  "in names, attributes and text"),
            function() with_bytes(bytes),
            value = list(c(charToRaw("t"), bytes), c(charToRaw("v"), bytes),
                         bytes),
            warning = "attributes? of records, not read")
  }),
  list(
    hostile("process_xml(NULL)", function() process_xml(NULL),
            error = not_compatible, message = "type=NULL"),
    hostile("process_xml(list())", function() process_xml(list()),
            error = not_compatible, message = "type=list"),
    hostile("process_xml() of a list of text", function() process_xml(list("<r/>")),
            error = not_compatible, message = "type=list"),
    hostile("process_xml() of an environment", function() process_xml(globalenv()),
            error = not_compatible, message = "type=environment"),
    hostile("process_xml() of a builtin", function() process_xml(sum),
            error = not_compatible, message = "type=builtin"),
    hostile("process_xml() of a closure", function() process_xml(function(x) x),
            error = not_compatible, message = "type=closure"),
    hostile("process_xml() of an expression", function() process_xml(expression(1)),
            error = not_compatible, message = "type=expression"),
    # A symbol is read as its name, which is no markup.
    hostile("process_xml() of a symbol", function() process_xml(quote(r)),
            error = parse_error, message = "^expected < at line 1, column 1 "),
    hostile("process_xml(NA)", function() process_xml(NA),
            error = parse_error, message = "^expected < at line 1, column 1 "),
    hostile("process_xml(character())", function() process_xml(character()),
            value = no_tables()),
    hostile("process_xml(integer())", function() process_xml(integer()),
            value = no_tables()),
    hostile("process_xml(logical())", function() process_xml(logical()),
            value = no_tables()),
    hostile("process_xml(raw())", function() process_xml(raw()),
            value = no_tables()),
    hostile("process_xml(factor())", function() process_xml(factor()),
            value = no_tables()),
    hostile("expand_tkey(NULL)", function() expand_tkey(NULL),
            error = no_column, message = "key_id"),
    hostile("expand_tkey(list())", function() expand_tkey(list()),
            error = no_column, message = "key_id"),
    hostile("expand_tkey(data.frame())", function() expand_tkey(data.frame()),
            error = no_column, message = "key_id"),
    hostile("expand_tkey(character())", function() expand_tkey(character()),
            error = no_column, message = "key_id"),
    hostile("expand_tkey(integer())", function() expand_tkey(integer()),
            error = no_column, message = "key_id"),
    hostile("expand_tkey(logical())", function() expand_tkey(logical()),
            error = no_column, message = "key_id"),
    hostile("expand_tkey(raw())", function() expand_tkey(raw()),
            error = no_column, message = "key_id"),
    # R cannot make a table of these: Rcpp's conversion error says so.
    hostile("expand_tkey() of an environment", function() expand_tkey(globalenv()),
            error = not_compatible, message = not_a_table),
    hostile("expand_tkey() of a builtin", function() expand_tkey(sum),
            error = not_compatible, message = not_a_table),
    hostile("expand_tkey() of a closure", function() expand_tkey(function(x) x),
            error = not_compatible, message = not_a_table),
    hostile("expand_tkey() of a symbol",
      function() expand_tkey(quote(no_such_table)),
      error = not_compatible, message = not_a_table),
    hostile("expand_tkey() of a call",
      function() expand_tkey(quote(stop("the argument was evaluated"))),
      error = not_compatible, message = not_a_table),
    hostile("expand_tkey() of a table without rows",
      function() {
        expand_tkey(data.frame(key_id = integer(), phase_id = integer(),
                               period_offset = integer(), length = integer()))
      },
      value = data.frame(key = integer(), phase_id = integer(),
                         period_id = integer()))
  ),
  lapply(list(NULL, list(1L), list(), globalenv(), sum, function(x) x, quote(x)),
         function(column) {
    hostile(sprintf("expand_tkey() with a key_id column of type %s",
                    typeof(column)),
      function() {
        x <- list(key_id = 1L, phase_id = 1L, period_offset = 0L, length = 1L)
        x["key_id"] <- list(column)
        expand_tkey(structure(x, class = "data.frame", row.names = 1L))
      },
      error = not_compatible, message = sprintf("type=%s", typeof(column)))
  })
)

run_hostile <- function(case) {
  warnings <- character()
  outcome <- withCallingHandlers(
    outcome_of(case$run()),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  if (is.null(case$warning)) {
    expect_identical(warnings, character())
  } else {
    expect_match(warnings, case$warning, all = FALSE)
  }
  if (is.null(case$error)) {
    if (!is.null(outcome$error)) {
      fail(paste("failed with", conditionMessage(outcome$error)))
    } else if (is.null(case$check)) {
      expect_identical(outcome$value, case$value)
    } else {
      case$check(outcome$value)
    }
  } else if (is.null(outcome$error)) {
    fail("gave a value where an error was due")
  } else {
    expect_identical(class(outcome$error), case$error)
    expect_match(conditionMessage(outcome$error), case$message)
  }
}

# The expansion's cases run at every tested thread count, each a test of its
# own; the others once.
calls_expand <- function(f) "expand_tkey" %in% all.names(body(f))
hostile_cases <- unlist(lapply(hostile_cases, function(case) {
  if (!calls_expand(case$run)) return(list(case))
  lapply(expand_thread_counts, function(threads) {
    run <- case$run
    case$run <- function() with_threads(threads, run())
    case$expand <- TRUE
    case$name <- sprintf("%s, on %d thread%s", case$name, threads,
                         if (threads == 1L) "" else "s")
    case
  })
}), recursive = FALSE)

# The flattening's cases run as they come, and again with every record a
# batch of its own on several threads and with a few records a batch; the
# outcome must not change.
hostile_settings <- list(NULL, list(threads = test_threads(4), batch = 1),
                         list(threads = 2, batch = 64))

for (case in hostile_cases) {
  test_that(paste("hostile input:", case$name), {
    if (case$large) skip_if_light()
    if (!is.null(case$fault)) skip(paste("known fault:", case$fault))
    for (setting in if (isTRUE(case$expand)) list(NULL) else hostile_settings) {
      if (is.null(setting)) run_hostile(case) else
        with_engine(setting, run_hostile(case))
    }
    expect_identical(process_xml("<r><t><v_id>7</v_id><s>ok</s></t></r>"),
                     list(t = frame(v_id = 7L, s = "ok")))
    expect_identical(
      expand_tkey(data.frame(key_id = 1L, phase_id = 2L, period_offset = 3L,
                             length = 2L)),
      data.frame(key = c(1L, 1L), phase_id = c(2L, 2L), period_id = 4:5)
    )
  })
  if (case$large) invisible(gc())
}

test_that("a read that cannot fit in the memory allowed fails cleanly, and R goes on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_light()
  dir <- tempfile("limit")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  # Values all different, so that nothing is shared: the tables need some
  # hundreds of megabytes, the limit allows the idle process far less.
  writeLines(c(
    "library(quarnex)",
    "path <- tempfile()",
    "writeLines(c('<dump>', sprintf('<t><v>%09d value of some length</v><w>%d</w></t>', 1:3e6, 1:3e6), '</dump>'), path)",
    "for (threads in c(1, 4)) {",
    "  seen <- tryCatch({ read_xml_tables(path, threads = threads); 'read' },",
    "    error = function(e) paste(class(e), collapse = ' '))",
    "  cat(seen, '\\n')",
    "}",
    "invisible(gc())",
    "cat(identical(process_xml('<r><t><a_id>7</a_id></t></r>')$t$a_id, 7L), '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  idle_kb <- as.numeric(system2(rscript, c("--vanilla", "-e", shQuote(
    "library(quarnex); cat(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmSize', readLines('/proc/self/status'), value = TRUE)))"
  )), env = libs, stdout = TRUE))
  skip_if(is.na(idle_kb), "no /proc/self/status here")
  out <- system2("sh", c("-c", shQuote(sprintf(
    "ulimit -v %.0f && exec %s --vanilla %s", idle_kb + 400 * 1024, rscript,
    script
  ))), env = libs, stdout = TRUE, stderr = FALSE)
  expect_length(out, 3)
  # Whichever allocation fails first, C++'s or R's, the read ends in an R
  # error, and the same session then reads as before.
  expect_match(out[1:2], "error condition", all = TRUE)
  expect_identical(trimws(out[3]), "TRUE")
})
