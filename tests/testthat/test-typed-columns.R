# `types =`: guessed columns against type.convert() of the character read,
# columns given a type against as.numeric() and as.logical(), factors,
# conversion errors, and the checks of the argument. Random documents come
# from their own seeds (helper-types.R), so a failure names the seed.

test_that("guessed columns are what type.convert() makes of the character read", {
  for (seed in 20275000 + seq_len(random_rounds(160))) {
    set.seed(seed)
    text <- random_typed_dump()
    missing <- pick(c("fill", "na"))
    setting <- setting_for(seed)
    label <- sprintf("dump from seed %d, missing = \"%s\", %s", seed, missing,
                     describe_setting(setting))
    path <- tempfile(fileext = ".xml")
    writeBin(charToRaw(text), path)
    # A typed read reports what the character read could not put in a cell.
    plain <- with_unread(read_xml_tables(path, missing = missing))
    got <- with_engine(setting, with_unread(read_xml_tables(
      path, missing = missing, types = "guess", threads = setting$threads,
      window_bytes = sample(c(16, 64, 8 * 1024^2), 1))))
    expect_same(got$value, guessed(plain$value), label = label)
    expect_same(got$unread, plain$unread, label = paste(label, "(report)"))
    if (missing == "fill") {
      expect_same(with_engine(setting, with_unread(
        process_xml(random_pieces(text), types = "guess"))),
        list(value = guessed(plain$value), unread = plain$unread),
        label = paste(label, "in pieces"))
    }
    unlink(path)
  }
})

test_that("corner values guess as type.convert() takes them, alone and beside others", {
  corners <- c(
    "T", "F", "TRUE", "FALSE", "true", "True", "false", "False", " TRUE",
    "TRUE ", " T", "t", " 1", "\t1", "\n1", "\r1", "+5", "007",
    "-0", "1 ", "1\t", "1.", ".5", "-.5", "+.5e1", "1e", "1e+", "1e-", "1E5",
    "1e5", "1.0", "1.e5", ".e5", "e5", "0x1A", "0X1a", "0x7FFFFFFF", "0x1p3",
    "0x1P-2", "0x.8", "0x", "0xg", "-0x1p3", "-2147483648", "-2147483647",
    "2147483647", "2147483648", "99999999999", "NaN", "nan", "NAN", "NAn",
    "Inf", "-inf", "INF", "infinity", "INFINITY", "-Infinity ", "Infx",
    "1e-400", "1e400", "4.9e-324", "1.7976931348623157e308",
    "12345678901234567890", "0.10000000000000000555",
    "00000000000000000000001", "1.50000000000000000000", "6989.28e23",
    "1d5", "1,5", "1L", "1_000", "1 1", "- 1", "--1", "+-1", "+", "-", ".",
    " NA", "NA ", "na", "-NA", "1i", "i", "+i", "1+2i", "1-2i", "1 +2i",
    "1+ 2i", "1+2i ", "Inf+2i", "NaN+NaNi", "Infi", "nani", "1+2I", "0i",
    "", " ", "\t", "NA", "2009-04-09T23:48:00", "Inès Łęcki", "n", "north"
  )
  probes <- c("1", "0.5", "T", "1i", "x", "NA", "")
  columns <- c(
    lapply(corners, function(v) v),
    unlist(lapply(corners, function(v) lapply(probes, function(p) c(v, p))),
           recursive = FALSE)
  )
  rows <- max(lengths(columns))
  columns <- lapply(columns, function(x) c(x, rep(NA, rows - length(x))))
  names(columns) <- sprintf("c%04d", seq_along(columns))
  text <- typed_dump(t = columns)
  expected <- guessed(process_xml(text))
  for (setting in engine_settings[c(1, 3)]) {
    expect_same(with_engine(setting, process_xml(text, types = "guess")),
                expected, label = describe_setting(setting))
  }
  # Blank cells and left-out cells are NA in a numeric column; in one that
  # stays character, the texts of `na` are NA, "" of a left-out cell too.
  text <- typed_dump(t = list(n = c("1", "", NA, " 2", " "),
                              s = c("a", "", NA, "NA", " ")))
  out <- process_xml(text, types = "guess")$t
  expect_identical(out$n, c(1L, NA, NA, 2L, NA))
  expect_identical(out$s, c("a", NA, NA, NA, " "))
  out <- process_xml(text, types = "guess", na = "NA")$t
  expect_identical(out$s, c("a", "", "", NA, " "))
})

test_that("every short string of number-like characters guesses as type.convert() does", {
  alphabet <- c(strsplit("0129.+-eExXpPaAfiInNtT", "")[[1]], " ")
  strings <- alphabet
  for (k in 2:3) {
    strings <- c(strings, as.vector(outer(strings[nchar(strings) == k - 1L],
                                          alphabet, paste0)))
  }
  words <- c("nan", "inf", "infinity", "na", "true", "false", "t", "f")
  cases <- function(w) {
    n <- nchar(w)
    vapply(0:(2^n - 1), function(bits) {
      up <- bitwAnd(bits, 2^(0:(n - 1))) > 0
      paste0(ifelse(up, toupper(strsplit(w, "")[[1]]),
                    strsplit(w, "")[[1]]), collapse = "")
    }, "")
  }
  variants <- unlist(lapply(words, cases))
  strings <- unique(c(strings, variants, paste0("-", variants),
                      paste0(" ", variants), paste0(variants, " "),
                      paste0(variants, "i"), paste0("1+", variants, "i")))
  columns <- as.list(strings)
  names(columns) <- sprintf("v%05d", seq_along(columns))
  for (probe in c(NA, "1", "0.5", "T")) {
    with_probe <- lapply(columns, function(v) c(v, probe))
    text <- typed_dump(t = with_probe)
    expect_same(process_xml(text, types = "guess"), guessed(process_xml(text)),
                label = paste("beside", probe))
  }
})

test_that("a guessed column whose values turn another kind late reads as type.convert() of all of them", {
  # Batches hold a guessed column's cells as numbers while its values allow:
  # one value late on, in a batch of its own or among others, settles the
  # column as text, a double, a complex, or R's to type, and the cells held
  # before must come back as those values, long ones too. The same values
  # in a text column share the dictionary's entries.
  ints <- as.character(c(1:39, -0))
  long_int <- paste0(strrep(" ", 300), "5")
  # Numbers written every way a number reads, plainly and otherwise.
  written <- c("0.05", "-0.50", "00.5", "+5", "1e3", " 7", "5.", ".5",
               "1125899906842624", "1125899906842623", "-0.0", "0", "")
  cases <- list(
    text_last = c(ints, "x"),
    real_last = c(ints, "2.5"),
    hex_last = c(ints, "0x1A"),
    complex_last = c(ints, "1i"),
    logicals_then_number = c(rep(c("TRUE", "F", "true"), 13), "", "1"),
    logicals = c(rep(c("TRUE", "F", "NA"), 13), "", "T"),
    missing_then_ints = c(rep(c("", "NA"), 20), "3"),
    text_first = c("x", ints),
    # Text from the first batch: the values only R can type after it need
    # no asking.
    text_then_asked = c("x", ints[-(1:2)], "0x1A", "Inf"),
    # Batches of whole numbers hold them in their cells alone, but for -0.
    zero_then_real = c("-0", ints[-1], "2.5"),
    zero_then_text = c("-0", ints[-1], "x"),
    long_then_text = c(long_int, ints[-1], "x"),
    long_stays = c(long_int, ints),
    reals_then_text = c(sprintf("%.3f", seq_len(27) / 7), written, "1.5."),
    reals_stay = c(sprintf("%.3f", seq_len(28) / 7), written)
  )
  columns <- c(cases, list(same = cases$text_last))
  text <- typed_dump(t = columns)
  types <- list(t = c(stats::setNames(rep("guess", length(cases)), names(cases)),
                      same = "character"))
  read <- process_xml(text)$t
  expected <- map_columns(read, function(x, name) {
    if (name == "same") x
    else utils::type.convert(x, na.strings = c("", "NA"), as.is = TRUE)
  })
  expect_identical(class(expected$complex_last), "complex")
  expect_identical(expected$long_then_text[1], long_int)
  for (setting in engine_settings) {
    got <- with_engine(setting, process_xml(text, types = types))$t
    expect_same(got, expected, label = describe_setting(setting))
    # identical() takes -0 for 0.
    expect_identical(1 / got$zero_then_real, 1 / expected$zero_then_real,
                     label = describe_setting(setting))
  }
})

test_that("doubles are as.numeric()'s, bit for bit, on 1 and 4 threads", {
  set.seed(20276000)
  x <- c(random_decimals(random_rounds(200000)),
         # Where the digits or the exponent pass what long double holds
         # exactly, R reads the value itself.
         "9999999999999999999", "99999999999999999999", "1234567890123456789e27",
         "1234567890123456789e-27", "1234567890123456789e28",
         "1234567890123456789e-28", "0.000000000000000000000000001",
         "1e27", "1e-27", "1e28", "1e-28", "4.9e-324", "2.2250738585072011e-308",
         "1.7976931348623157e308", "1.7976931348623158e308", "-0", "-0.0",
         "6989.28e23")
  text <- typed_dump(t = list(x = x))
  expected <- as.numeric(x)
  for (threads in unique(test_threads(c(1, 4)))) {
    got <- withr_options(list(quarnex.threads = threads,
                              quarnex.test_batch_bytes = 4096),
                         process_xml(text, types = "double"))$t$x
    expect_identical(got, expected)
    # Signs of zero too: identical() takes -0 for 0.
    expect_identical(1 / got, 1 / expected)
    expect_identical(withr_options(list(quarnex.threads = threads),
                                   process_xml(text, types = "guess"))$t$x,
                     utils::type.convert(process_xml(text)$t$x, na.strings = c("", "NA"),
                                         as.is = TRUE))
  }
})

test_that("columns given a type hold what as.numeric() and as.logical() give", {
  text <- typed_dump(t = list(
    d = c("1.5", " 2 ", "0x1A", "1e-400", "-Inf", "NAN", "", "NA", NA, "7"),
    i = c("7", "7.0", "7e0", "-0", " 8", "0x10", "", "NA", NA, "2147483647"),
    l = c("T", "F", "TRUE", "FALSE", "true", "True", "false", "False", NA, ""),
    k_id = c("007", "12abc", "", "3", "4", "5", "6", "7", "8", "9")
  ))
  out <- process_xml(text, types = list(t = c(d = "double", i = "integer",
                                               l = "logical",
                                               k_id = "character")))$t
  read <- suppressWarnings(process_xml(text))$t
  expect_identical(out$d, suppressWarnings(as.numeric(read$d)))
  expect_identical(out$i, c(7L, 7L, 7L, 0L, 8L, 16L, NA, NA, NA, 2147483647L))
  expect_identical(out$l, as.logical(read$l))
  expect_identical(out$k_id, c("007", "12abc", "", "3", "4", "5", "6", "7",
                               "8", "9"))
  # An "_id" column given no type keeps today's rule; given one, that type's.
  expect_identical(
    suppressWarnings(process_xml(text, types = list(.default = "factor")))$t$k_id,
    read$k_id)
  expect_error(process_xml(text, types = list(t = c(k_id = "integer"))),
               class = "quarnex_error_type")
  # "character" given by name keeps the text "NA"; guessing makes it NA.
  expect_identical(
    suppressWarnings(process_xml(text, types = list(t = c(d = "character"))))$t$d,
    read$d)
  expect_identical(
    suppressWarnings(process_xml(text, types = list(t = c(d = "guess"))))$t$i,
    read$i)
})

test_that("`.id` types every \"_id\" column not named otherwise", {
  text <- dump(
    "<t><k_id>550e8400-e29b</k_id><n_id>7</n_id><v>1</v></t>",
    "<u><k_id>A-17</k_id><m_id> 3000000000 </m_id></u>"
  )
  expect_warning(read <- process_xml(text), "3 `_id` cells",
                 class = "quarnex_warning_unread")
  expect_identical(read$t$k_id, 550L)
  expect_identical(read$u$m_id, 2147483647L)
  # Kept as text, the ids read whole and nothing is reported.
  expect_silent(kept <- process_xml(text, types = list(.id = "character")))
  expect_identical(kept$t$k_id, "550e8400-e29b")
  expect_identical(kept$u, frame(k_id = "A-17", m_id = " 3000000000 "))
  # A column named keeps its own type, and other types apply as to any
  # other column.
  out <- process_xml(text, types = list(
    t = c(n_id = "integer", k_id = "character"), u = c(k_id = "factor"),
    .id = "double"))
  expect_identical(out$t$n_id, 7L)
  expect_identical(out$u$k_id, factor("A-17"))
  expect_identical(out$u$m_id, 3e9)
  expect_error(process_xml(text, types = list(.id = "integer")),
               "table 't', column 'k_id', row 1", class = "quarnex_error_type")
  # Files read alike, and the types found read the next dump the same way.
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  expect_identical(read_xml_tables(path, types = xml_types(.id = "character")),
                   kept)
  expect_identical(xml_types_of(kept, .id = "character"),
                   list(t = c(v = "character"), u = stats::setNames(character(), character()),
                        .default = "character", .id = "character"))
  expect_identical(process_xml(text, types = xml_types_of(kept, .id = "character")),
                   kept)
  for (bad in list(c("character", "double"), NA_character_, "text", 1)) {
    expect_error(xml_types(.id = bad), class = "quarnex_error")
  }
})

test_that("a type is given by table and column, by default, or for all at once", {
  text <- typed_dump(
    t = list(a = c("1", "2"), b = c("x", "y"), index = c("3", "4")),
    u = list(a = c("1.5", "T"), b = c("5", "6"))
  )
  read <- process_xml(text)
  both <- process_xml(text, types = list(t = c(a = "double", index2 = "factor"),
                                          .default = "guess"))
  expect_identical(both$t$a, c(1, 2))
  expect_identical(both$t$index2, factor(c("3", "4"), levels = c("3", "4")))
  expect_identical(both$t$b, read$t$b)
  expect_identical(both$u, guessed(read)$u)
  expect_identical(process_xml(text, types = "factor"),
                   process_xml(text, types = list(.default = "factor")))
  one <- process_xml(text, types = xml_types(u = c(b = "integer")))
  expect_identical(one$u$b, c(5L, 6L))
  expect_identical(one[["t"]], read[["t"]])
  # With every column "character", nothing changes.
  for (types in list("character", list(), xml_types(),
                     list(.default = "character"))) {
    expect_identical(process_xml(text, types = types), read)
  }
})

test_that("a type applies to every column of its name, the later copies empty", {
  text <- dump("<t><x>1</x><y>2</y><x>3</x></t>", "<t><x>4</x></t>")
  out <- suppressWarnings(process_xml(text, types = list(t = c(x = "integer"))))$t
  expect_identical(unclass(out), unclass(frame_list(
    list(c(3L, 4L), c("2", ""), c(NA_integer_, NA_integer_)),
    c("x", "y", "x"))))
  expect_identical(with_unread(process_xml(text, types = "guess"))$value,
                   guessed(with_unread(process_xml(text))$value))
})

test_that("factors keep their levels in order of first appearance, NA never one", {
  text <- typed_dump(t = list(
    s = c("b", "a", NA, "NA", "b", "", "c"),
    e = c("", NA, NA, NA, NA, NA, NA)
  ))
  # With "" among the texts read as missing (the default), no cell is "".
  expect_identical(process_xml(text, types = "factor")$t$s,
                   factor(c("b", "a", NA, NA, "b", NA, "c"),
                          levels = c("b", "a", "c")))
  fill <- process_xml(text, types = "factor", na = "NA")$t
  expect_identical(fill$s, factor(c("b", "a", "", NA, "b", "", "c"),
                                  levels = c("b", "a", "", "c")))
  expect_identical(fill$e, factor(character(7), levels = ""))
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  na <- read_xml_tables(path, missing = "na", types = "factor", na = "NA")$t
  expect_identical(na$s, factor(c("b", "a", NA, NA, "b", "", "c"),
                                levels = c("b", "a", "", "c")))
  expect_identical(na$e, factor(c("", rep(NA, 6)), levels = ""))
  # The levels are what the whole document gives, whatever the threads and
  # batches; in records without any field a cell is left out too.
  big <- typed_dump(t = list(s = sample(c(letters, NA, ""), 500, TRUE)))
  big <- sub("<t>", "<t/><t>", big, fixed = TRUE)
  expected <- process_xml(big, types = "factor", na = "NA")
  for (setting in engine_settings) {
    expect_same(with_engine(setting, process_xml(big, types = "factor",
                                                 na = "NA")),
                expected, label = describe_setting(setting))
  }
  values <- process_xml(big)$t$s
  expect_identical(expected$t$s, factor(values, levels = unique(values)))
})

test_that("a cell its type cannot read fails the call, naming the first in document order", {
  err <- function(code) {
    e <- error_of(code)
    expect_s3_class(e, c("quarnex_error_type", "quarnex_error", "error"))
    conditionMessage(e)
  }
  cases <- list(
    list("double", "abc", "'abc' is not a number (as.numeric() gives NA)"),
    list("double", " NA", "' NA' is not a number"),
    list("integer", "1.9", "'1.9' is not a whole number within R's integer range"),
    list("integer", "2147483648", "'2147483648' is not a whole number"),
    list("integer", "-2147483648", "'-2147483648' is not a whole number"),
    list("integer", "Inf", "'Inf' is not a whole number"),
    list("logical", "yes", "'yes' is not a logical value (as.logical() gives NA)"),
    list("logical", " TRUE", "' TRUE' is not a logical value")
  )
  for (case in cases) {
    text <- typed_dump(t = list(v = c("1", "", "NA", case[[2]], "x")))
    if (case[[1]] == "logical") text <- sub(">1<", ">T<", text, fixed = TRUE)
    expect_match(err(process_xml(text, types = list(t = c(v = case[[1]])))),
                 paste0("table 't', column 'v', row 4: ", case[[3]]),
                 fixed = TRUE, label = paste(case[[1]], case[[2]]))
  }
  long <- strrep("\u00e9", 100)
  expect_match(err(process_xml(typed_dump(t = list(v = long)), types = "double")),
               paste0("row 1: '", strrep("\u00e9", 30), "...' is not"),
               fixed = TRUE)

  # Records of two tables interleaved over many batches: the first bad cell
  # in the document is in table u, row 3, though table t has one in a row
  # of a smaller number, later in the text, and other columns fail later.
  records <- c(
    typed_records("t", list(a = c("1", "2"), b = c("1", "1"))),
    typed_records("u", list(a = c("1", "2", "oops"), b = c("1", "1", "2"))),
    typed_records("t", list(a = c("bad", "3"), b = c("x", "1"))),
    typed_records("u", list(a = c("4", "worse"), b = c("1", "1")))
  )
  text <- dump(records)
  for (setting in engine_settings) {
    expect_identical(
      with_engine(setting, err(process_xml(text, types = "integer"))),
      "table 'u', column 'a', row 3: 'oops' is not a whole number within R's integer range",
      label = describe_setting(setting))
  }
  # Within a record, its first column that fails.
  text <- dump(typed_records("t", list(a = c("1", "x"), b = c("1", "y"))))
  expect_match(err(process_xml(text, types = "double")),
               "column 'a', row 2: 'x'", fixed = TRUE)
  # Guessing never fails.
  expect_silent(process_xml(text, types = "guess"))
})

test_that("a complex column, and one only R can type, come out as type.convert() gives them", {
  text <- typed_dump(t = list(z = c("1i", "2", "-1.5+2i", NA, "NA"),
                              h = c("0x10", "Inf", "nan", "", NA),
                              w = c("0x10", "Infx", "1", "2", "3")))
  expect_identical(process_xml(text, types = "guess"), guessed(process_xml(text)))
  expect_type(process_xml(text, types = "guess")$t$z, "complex")
})

test_that("types is checked, and what the dump does not hold is a warning", {
  text <- typed_dump(t = list(a = "1"), u = list(b = "2"))
  bad <- list(
    "number", c("guess", "double"), NA_character_, 1, list(c(a = "double")),
    list(t = c("double")), list(t = c(a = "ints")), list(t = c(a = NA)),
    list(t = c(a = "double", a = "guess")), list(t = list(a = "double")),
    list(t = c(a = "double"), t = c(a = "guess")),
    list(.default = c("guess", "double")), list(.default = "number")
  )
  for (types in bad) {
    expect_error(process_xml(text, types = types), class = "quarnex_error",
                 label = deparse(types))
  }
  expect_error(process_xml(text, types = list(t = c(a = "ints"))),
               "unknown type 'ints'; the types are \"character\"")
  expect_error(xml_types(t = c(a = "ints")), "unknown type 'ints'")

  expect_warning(out <- process_xml(text, types = list(
    t = c(a = "double", nope = "guess"), gone = c(x = "double"))),
    "table 't', column 'nope'; table 'gone'", class = "quarnex_warning_type")
  expect_identical(out$t$a, 1)
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(charToRaw(text), path)
  # A table the dump holds but `tables` leaves out is passed over quietly.
  expect_silent(read_xml_tables(path, tables = "u",
                                types = list(t = c(zz = "double"))))
  expect_warning(read_xml_tables(path, tables = "u",
                                 types = list(u = c(zz = "double"))),
                 "table 'u', column 'zz'", class = "quarnex_warning_type")
  expect_error(read_xml_tables(path, tables = "v", types = "guess"),
               class = "quarnex_error_table")
})

test_that("xml_types_of() gives the types that read the next dumps the same way", {
  for (seed in 20277000 + seq_len(random_rounds(40))) {
    set.seed(seed)
    text <- random_typed_dump()
    first <- suppressWarnings(process_xml(text, types = pick(c("guess", "factor"))))
    columns <- unlist(unname(lapply(first, as.list)), recursive = FALSE)
    # A complex column is named "guess"; a character column "character",
    # which keeps the text "NA" that guessing made NA; a type applies to
    # every column of its name ("index" and "index2" both give "index2").
    if (any(vapply(columns, function(x) is.complex(x) ||
                     (is.character(x) && anyNA(x)), TRUE)) ||
        any(vapply(first, function(f) anyDuplicated(names(f)) > 0, TRUE))) next
    expect_same(suppressWarnings(process_xml(text, types = xml_types_of(first))),
                first, label = sprintf("dump from seed %d", seed))
  }
  x <- process_xml(typed_dump(t = list(k_id = "1", a = "1", b = "1.5",
                                       c = "T", d = "x", z = "1i")),
                   types = list(t = c(a = "integer"), .default = "guess"))
  expect_identical(xml_types_of(x), list(
    t = c(a = "integer", b = "double", c = "logical", d = "character",
          z = "guess"), .default = "character"))
  expect_identical(xml_types_of(process_xml(dump("<t/>")), .default = "guess"),
                   list(t = stats::setNames(character(), character()),
                        .default = "guess"))
  expect_error(xml_types_of(data.frame(a = 1)), class = "quarnex_error")
  expect_error(xml_types_of(list(t = data.frame(a = I(list(1))))),
               "type list", class = "quarnex_error")
})

test_that("a typed cell is read whole however markup splits it, and only its row's last write counts", {
  # Comments, character data, processing instructions and references split
  # a cell's text into pieces; a field written twice in a record keeps its
  # last value, and the one written over never fails its type; the values
  # only R reads (hexadecimal, Inf, many digits, exponents past the doubles)
  # are read by it.
  text <- dump(c(
    "<t a=\"1.5\"><d>1<!-- c -->2.5</d><i><![CDATA[4]]>2</i><l>T<?p x?>RUE</l><dt>2014-0&#56;-18</dt><tm>2014-08-18T10:00<![CDATA[:00]]>Z</tm></t>",
    "<t a=\"-\"><d>abc</d><d>7</d><i>x</i><i>0x1A</i><l>-</l><dt>-</dt><tm></tm></t>",
    "<t><d>Inf</d><i>2147483647.0000000000000</i><l>F</l></t>",
    "<t a=\"1e400\"><d>12345678901234567890123</d><i>-0</i><dt><!-- -->2020-02-29</dt><tm>2020-02-29</tm></t>"
  ))
  na <- c("", "NA", "-")
  types <- list(t = c(a = "double", d = "double", i = "integer",
                      l = "logical", dt = "Date", tm = "POSIXct"))
  read <- suppressWarnings(process_xml(text, attributes = TRUE))$t
  missing <- function(x) replace(x, x %in% na, NA)
  expected <- list(
    a = as.numeric(missing(read$a)),
    d = as.numeric(missing(read$d)),
    i = c(42L, 26L, 2147483647L, 0L),
    l = c(TRUE, NA, FALSE, NA),
    dt = as.Date(c("2014-08-18", NA, NA, "2020-02-29")),
    tm = as.POSIXct(c("2014-08-18 10:00:00", NA, NA, "2020-02-29 00:00:00"),
                    tz = "UTC"))
  expect_identical(expected$d, c(12.5, 7, Inf, 12345678901234567890123))
  for (setting in engine_settings) {
    got <- with_engine(setting, suppressWarnings(
      process_xml(text, types = types, attributes = TRUE, na = na)))$t
    expect_identical(as.list(got), expected, label = describe_setting(setting))
  }
  # Written over by a value that fits, the value that does not is no error;
  # the other way round, it is.
  swapped <- sub("<d>abc</d><d>7</d>", "<d>7</d><d>abc</d>", text, fixed = TRUE)
  expect_error(suppressWarnings(process_xml(swapped, types = types,
                                            attributes = TRUE, na = na)),
               "table 't', column 'd', row 2: 'abc' is not a number",
               fixed = TRUE, class = "quarnex_error_type")
})

test_that("cells that do not fit are listed in document order and all counted, many to a batch or late on many threads", {
  # Table t's column a fails in every third row from row 301, b (in the
  # same records) in every fifth; u's records come between them, and the
  # first cell of u that fails comes after t's first, at a smaller row.
  n <- 3000
  rows <- seq_len(n)
  a <- ifelse(rows > 300 & rows %% 3 == 0, paste0("a", rows), as.character(rows))
  b <- ifelse(rows > 300 & rows %% 5 == 0, paste0("b", rows), as.character(rows))
  t_records <- typed_records("t", list(a = a, b = b))
  u_records <- typed_records("u", list(a = c("1", "2", "bad", "4")))
  text <- dump(c(t_records[1:400], u_records, t_records[-(1:400)]))
  types <- list(t = c(a = "double", b = "integer"), u = c(a = "integer"))
  fails <- rbind(
    data.frame(table = "t", column = "a", row = rows[a != rows], value = a[a != rows]),
    data.frame(table = "t", column = "b", row = rows[b != rows], value = b[b != rows]))
  fails <- fails[order(fails$row, fails$column), ]
  # u's record stands after t's row 400.
  before <- fails$row <= 400
  fails <- rbind(fails[before, ],
                 data.frame(table = "u", column = "a", row = 3L, value = "bad"),
                 fails[!before, ])
  rownames(fails) <- NULL
  expect_identical(nrow(fails), 1441L)
  settings <- c(engine_settings,
                # Batches of their full size: every record in one, or two.
                list(list(threads = 1, batch = 128 * 1024, piece = 512 * 1024),
                     list(threads = test_threads(4), batch = 32 * 1024,
                          piece = 512 * 1024)))
  for (setting in settings) {
    label <- describe_setting(setting)
    err <- with_engine(setting, error_of(process_xml(text, types = types)))
    expect_identical(conditionMessage(err),
                     "table 't', column 'a', row 303: 'a303' is not a number (as.numeric() gives NA)",
                     label = label)
    w <- NULL
    got <- withCallingHandlers(
      with_engine(setting, process_xml(text, types = types,
                                       type_errors = "na")),
      quarnex_warning_problems = function(e) {
        w <<- e
        invokeRestart("muffleWarning")
      })
    expect_identical(got$t$a, ifelse(a == rows, as.numeric(rows), NA_real_),
                     label = label)
    expect_identical(got$t$b, ifelse(b == rows, rows, NA_integer_),
                     label = label)
    expect_identical(got$u$a, c(1L, 2L, NA, 4L), label = label)
    expect_identical(w$problems, fails[1:1000, ], ignore_attr = TRUE,
                     label = label)
    expect_match(conditionMessage(w),
                 paste("^1,441 cells do not fit.*", "row 303: 'a303'"),
                 label = label)
  }
})

test_that("a value met first in a text column is typed where a later column guesses it or makes a factor of it", {
  # Values only R can read, missing ones and plain numbers, each first in
  # column a, read as text, then in b, guessed, and in f, a factor.
  values <- c("0x1A", "7", "NA", "2.5", "7", "Inf", "", "1")
  text <- typed_dump(t = list(a = values, b = values, f = values))
  types <- list(t = c(a = "character", b = "guess", f = "factor"))
  read <- process_xml(text)$t
  for (setting in engine_settings) {
    got <- with_engine(setting, process_xml(text, types = types))$t
    expect_identical(got$a, values, label = describe_setting(setting))
    expect_identical(got$b, c(26, 7, NA, 2.5, 7, Inf, NA, 1),
                     label = describe_setting(setting))
    expect_identical(got$b, utils::type.convert(read$b, na.strings = c("", "NA"),
                                                as.is = TRUE))
    expect_identical(got$f, factor(c("0x1A", "7", NA, "2.5", "7", "Inf", NA, "1"),
                                   levels = c("0x1A", "7", "2.5", "Inf", "1")),
                     label = describe_setting(setting))
  }
})
