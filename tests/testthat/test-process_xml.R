test_that("records become rows of the table they name, in order of first appearance", {
  x <- dump(
    "<site><site_id>1</site_id><name>North</name></site>",
    "<road><road_id>7</road_id><site_id>1</site_id></road>",
    "<site><site_id>2</site_id><name>South</name></site>"
  )
  expect_identical(process_xml(x), list(
    site = frame(site_id = 1:2, name = c("North", "South")),
    road = frame(road_id = 7L, site_id = 1L)
  ))
})

test_that("data frames carry compact row names and attributes in a fixed order", {
  out <- process_xml(dump("<t><v>a</v></t><t><v>b</v></t><t/>"))
  expect_identical(names(attributes(out)), "names")
  expect_identical(names(attributes(out$t)), c("row.names", "names", "class"))
  expect_identical(.row_names_info(out$t, type = 0L), c(NA_integer_, -3L))
  expect_identical(class(out$t), "data.frame")
})

test_that("a text without tables gives an empty named list", {
  empty <- c(
    "<dump/>", "<dump>\n  \t</dump>", "", "  \n ",
    "<?xml version='1.0'?><!-- nothing here -->"
  )
  for (x in empty) {
    expect_identical(process_xml(x), no_tables(), label = encodeString(x))
  }
  expect_identical(process_xml(character()), no_tables())
})

test_that("columns follow the first record, then names met later", {
  out <- process_xml(dump(
    "<t><x>1</x><y>2</y></t>",
    "<t><y>3</y><z>4</z><x>5</x></t>",
    "<t/>"
  ))
  expect_identical(out$t, frame(
    x = c("1", "5", ""), y = c("2", "3", ""), z = c("", "4", "")
  ))
})

test_that("a repeated name in the first record makes repeated columns", {
  expect_warning(out <- process_xml(dump(
    "<t><x>1</x><x>2</x></t>",
    "<t><x>3</x><x>4</x><w>5</w></t>"
  )), "2 cells given again", class = "quarnex_warning_unread")
  # Writes go to the first column of a name; the later field wins.
  expect_identical(out$t, frame_list(
    list(c("2", "4"), c("", ""), c("", "5")),
    c("x", "x", "w")
  ))
})

test_that("a field repeated within one record keeps the later value", {
  expect_warning(out <- process_xml(dump(
    "<t><a_id>0</a_id><v>q</v></t>",
    "<t><a_id>1</a_id><v>p</v><a_id>2</a_id><v></v></t>"
  )), "first: table 't', column 'a_id', row 2\\)",
  class = "quarnex_warning_unread")
  expect_identical(out$t, frame(a_id = c(0L, 2L), v = c("q", "")))
})

test_that("cells a record lacks hold 0 or the empty string, never NA", {
  out <- process_xml(dump("<t><n_id>4</n_id><s>x</s></t><t/><t><s>y</s></t>"))
  expect_identical(out$t, frame(n_id = c(4L, 0L, 0L), s = c("x", "", "y")))
})

test_that("records without fields are rows of a table without columns", {
  out <- process_xml(dump("<t/><t></t><u><v>1</v></u>", "stray text"))
  # Text directly inside the root forms a record of the unnamed table.
  expect_identical(out, stats::setNames(
    list(frame(.rows = 2), frame(v = "1"), frame(.rows = 1)),
    c("t", "u", "")
  ))
})

test_that("table and column names are compared byte for byte", {
  out <- process_xml(dump("<t><v>1</v><V>2</V></t><T><v>3</v></T><t><v>4</v></t>"))
  expect_identical(names(out), c("t", "T"))
  expect_identical(out$t, frame(v = c("1", "4"), V = c("2", "")))
})

test_that("id columns read their text as atoi does", {
  cases <- list(
    c("42", 42L), c("  42 \n", 42L), c("-7", -7L), c("+5", 5L),
    c("3.9", 3L), c("12abc", 12L), c("abc", 0L), c("", 0L), c("- 1", 0L),
    c("&#32;8", 8L),
    # Outside the 32-bit range the value saturates, and never becomes NA.
    c("99999999999", 2147483647L), c("-99999999999", -2147483647L),
    c("-2147483648", -2147483647L), c("2147483647", 2147483647L)
  )
  text <- vapply(cases, function(case) sprintf("<t><n_id>%s</n_id></t>", case[1]), "")
  # The values stay atoi's; those it does not read whole are reported.
  expect_warning(out <- process_xml(dump(text)),
                 "7 `_id` cells .*row 5: '3.9'", class = "quarnex_warning_unread")
  expect_identical(out$t$n_id, as.integer(vapply(cases, `[`, "", 2)))
})

test_that("character cells keep their text exactly", {
  # A cell's value is its text and its character data, joined in document
  # order; comments and processing instructions leave no gap, and elements
  # inside add nothing (which is reported).
  expect_warning(out <- process_xml(dump(
    "<t><v> A </v></t>",
    "<t><v>NA</v></t>",
    "<t><v></v></t>",
    "<t><v><b>inner</b></v></t>",
    "<t><v><![CDATA[x < y]]></v></t>",
    "<t><v>pre <![CDATA[x]]> post</v></t>",
    "<t><v>first<b/>second</v></t>",
    "<t><v>x<!--c-->y<?pi z?>z</v></t>",
    "<t><v>  <!--c-->  <![CDATA[ ]]>  </v></t>",
    "<t><v>a &amp; b &lt;c&gt; &quot;d&apos; &#65;&#x263A;</v></t>"
  )), "2 cells with elements inside.*row 4\\)", class = "quarnex_warning_unread")
  expect_identical(out$t$v, c(
    " A ", "NA", "", "", "x < y", "pre x post", "firstsecond", "xyz", " ",
    "a & b <c> \"d' A\u263a"
  ))
})

test_that("line ends are read as XML reads them, in values and in errors", {
  for (setting in engine_settings[1:3]) {
    out <- with_engine(setting, process_xml(dump(
      "<t><v>a\r\nb</v><w>c\rd\r\r\ne</w><n_id>\r\n7\r\n</n_id></t>",
      "\r\n<t><v><![CDATA[x\r\ny]]></v><w>&#13;&#10;</w></t>"
    )))
    # A CR written as a reference is a character of its own.
    expect_identical(out$t, frame(v = c("a\nb", "x\ny"),
                                  w = c("c\nd\n\ne", "\r\n"), n_id = c(7L, 0L)),
                     label = describe_setting(setting))
    # CR LF is one line end, and so is a lone CR, wherever the pieces cut.
    for (text in list("<r>\r\n\r\n<t>\r<v>1</b>", "<r>\n\n<t>\n<v>1</b>",
                      "<r><t>\r\n</t>\r<t>\r\n<v>&#0;</v></t></r>")) {
      for (x in list(text, strsplit(text, "")[[1]])) {
        e <- with_engine(setting, error_of(process_xml(x)))
        expect_match(conditionMessage(e), "at line 4, column [48] ",
                     label = describe_setting(setting))
      }
    }
  }
})

test_that("columns whose names end in _id hold integers", {
  out <- process_xml(dump(
    "<t><period_id>1</period_id><_id>2</_id><X_ID>3</X_ID><id>4</id>",
    "<x>5</x><ab>6</ab></t>"
  ))
  expect_identical(out$t, frame(
    period_id = 1L, `_id` = 2L, X_ID = "3", id = "4", x = "5", ab = "6"
  ))
})

test_that("text beside the fields of a record is a character column with the empty name", {
  out <- process_xml(dump("<t>note<a_id>1</a_id></t><t><a_id>2</a_id>more</t>"))
  expect_identical(out$t, frame_list(
    list(c("note", "more"), c(1L, 2L)), c("", "a_id")
  ))
  out <- process_xml(dump("<t><a_id>1</a_id></t><t><![CDATA[x]]></t>"))
  expect_identical(out$t, frame_list(list(c(1L, 0L), c("", "x")), c("a_id", "")))
})

test_that("a column named index is returned as index2", {
  out <- process_xml(dump(
    "<t><index>1</index><index2>2</index2><Index>3</Index></t>",
    "<index><v>x</v></index>"
  ))
  expect_identical(names(out), c("t", "index"))
  expect_identical(out$t, frame_list(
    list("1", "2", "3"), c("index2", "index2", "Index")
  ))
})

test_that("random dumps flatten as the records say", {
  set.seed(20261222)
  for (i in 1:20) {
    case <- random_dump(60)
    expect_identical(with_unread(process_xml(case$text))$value, case$expected)
  }
  # Many tables and many columns take the same paths as a few.
  case <- random_dump(3000, tables = paste0("t", 1:400),
                      fields = c(paste0("f", 1:300), paste0("g", 1:5, "_id")))
  expect_identical(with_unread(process_xml(case$text))$value, case$expected)
})

test_that("a text split into pieces anywhere reads as the whole", {
  x <- dump(
    "<t a='1'><v_id> 5</v_id><s>caf\u00e9 &amp; co</s></t>",
    "<!-- c --><u><w>x</w></u>"
  )
  whole <- with_unread(process_xml(x))
  expect_identical(whole$unread$kind, "attributes")
  bytes <- nchar(x, type = "bytes")
  for (at in seq_len(bytes - 1)) {
    pieces <- c(substr_bytes(x, 1, at), "", substr_bytes(x, at + 1, bytes))
    expect_identical(with_unread(process_xml(pieces)), whole,
                     label = paste("split at", at))
  }
})

test_that("pieces are joined with nothing between them", {
  expect_identical(
    process_xml(c("<r><t><v>a", "\n", "b</v></t></r>"))$t$v, "a\nb"
  )
  # A missing piece reads as the two letters R stores for it.
  expect_identical(process_xml(c("<r><t><v>", NA, "</v></t></r>"))$t$v, "NA")
  # A tag name that ends one piece runs on into the next.
  expect_identical(names(process_xml(c("<r><t", "x='1'/></r>"))), "tx='1'")
})

test_that("markup that carries no data is skipped", {
  x <- paste0(
    "\ufeff<?xml version='1.0'?>\n<!DOCTYPE dump [<!ENTITY e 'v'>]>",
    "<dump kind='test'><!-- a comment --><?pi data?>",
    "<t id='3'><v lang=\"en\">1</v><!-- <w>2</w> --></t>",
    "<t><v>2</v ></t></dump><!-- after -->"
  )
  got <- with_unread(process_xml(x))
  expect_identical(got$value, list(t = frame(v = c("1", "2"))))
  # The record's attribute is no cell unless asked for.
  expect_identical(got$unread$kind, "attributes")
})

test_that("only the first top-level element is read, but all must be well formed", {
  got <- with_unread(process_xml("<a><t/></a><b><u/></b><c/>"))
  expect_identical(got$value, list(t = frame(.rows = 1)))
  expect_identical(got$unread$count, 2)
  expect_identical(got$unread$detail, "'b'")
  e <- error_of(process_xml("<a><t/></a><b><u/>"))
  expect_s3_class(e, "rapidxml::parse_error")
})

test_that("a closing tag must name the element it closes", {
  cases <- list(
    c("<r><t><v>1</w></t></r>", "line 1, column 14 (byte offset 13)"),
    c("<r><t><v>1</v></u></r>", "line 1, column 18 (byte offset 17)"),
    c("<r>\n<t/>\n</s>", "line 3, column 4 (byte offset 12)"),
    c("<r><t/><t/></r2>", "line 1, column 16 (byte offset 15)")
  )
  for (case in cases) {
    for (setting in engine_settings) {
      for (x in list(case[1], strsplit(case[1], "")[[1]])) {
        e <- with_engine(setting, error_of(process_xml(x)))
        expect_s3_class(e, "rapidxml::parse_error")
        expect_identical(conditionMessage(e),
                         paste("invalid closing tag name at", case[2]),
                         label = describe_setting(setting))
      }
    }
  }
})

test_that("references to characters XML does not allow, and a bare &, fail", {
  cases <- list(
    c("<r><t><v>ab&#0;cd</v></t></r>", "invalid numeric character entity at line 1, column 12 (byte offset 11)"),
    c("<r><t><v>&#xD83D;&#xDE00;</v></t></r>", "invalid numeric character entity at line 1, column 10 (byte offset 9)"),
    c("<r><t a='&#x1F;'/></r>", "invalid numeric character entity at line 1, column 10 (byte offset 9)"),
    c("<r><t><v>&amp;&amp;&#x0;&#x110000;</v></t></r>", "invalid numeric character entity at line 1, column 20 (byte offset 19)"),
    c("<r><t><v>R&D</v></t></r>", "& that starts no reference at line 1, column 11 (byte offset 10)")
  )
  for (case in cases) {
    for (setting in engine_settings[1:3]) {
      e <- with_engine(setting, error_of(process_xml(case[1])))
      expect_s3_class(e, "rapidxml::parse_error")
      expect_identical(conditionMessage(e), case[2], label = describe_setting(setting))
    }
  }
  # Where the parser reads no reference, an & is text like any other.
  out <- process_xml(paste0(
    "<!DOCTYPE r [<!ENTITY e 'R&#38;D &x; &'>]><r><!-- R&D &#0; -->",
    "<t><v><![CDATA[R&D &#0;]]></v></t><?pi & ?></r>"))
  expect_identical(out, list(t = frame(v = "R&D &#0;")))
})

test_that("malformed documents fail with the parser's reason and where it stopped", {
  cases <- list(
    c("<r>", "unexpected end of data at line 1, column 4 (byte offset 3)"),
    c("junk", "expected < at line 1, column 1 (byte offset 0)"),
    c("<r/>\n\n  x", "expected < at line 3, column 3 (byte offset 8)"),
    c("<r a=1/>", "expected ' or \" at line 1, column 6 (byte offset 5)"),
    c("<r a/>", "expected = at line 1, column 5 (byte offset 4)"),
    c("</r>", "expected element name at line 1, column 2 (byte offset 1)"),
    c("<r><t>&#12</t></r>", "expected ; at line 1, column 11 (byte offset 10)"),
    c("<r>\n<t>&#1114112;</t></r>",
      "invalid numeric character entity at line 2, column 4 (byte offset 7)"),
    c("<r>\n<t></t\n", "expected > at line 3, column 1 (byte offset 11)")
  )
  for (case in cases) {
    e <- error_of(process_xml(case[1]))
    expect_identical(class(e), cpp_error("parse", "rapidxml::parse_error"))
    expect_identical(conditionMessage(e), case[2])
  }
  # Lines are counted in the text as given, across pieces, before any
  # entity in it was replaced.
  e <- error_of(process_xml(c("<r><t>&amp;&amp;\n", "\n</t>", "<u>&lt;\n</u")))
  expect_identical(
    conditionMessage(e), "expected > at line 4, column 4 (byte offset 33)"
  )
})

test_that("failures are conditions that R handlers select as C++Error", {
  e <- tryCatch(process_xml("<r"), "C++Error" = function(e) e)
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_match(conditionMessage(e), "^expected >")
})

test_that("documents nested deeper than the parser can safely go are refused", {
  nest <- function(depth, inner = "") {
    paste0(strrep("<a>", depth), inner, strrep("</a>", depth))
  }
  e <- error_of(process_xml(strrep("<a>", 1e6)))
  expect_s3_class(e, "C++Error")
  expect_match(conditionMessage(e), "nested too deeply: more than 5000 levels")
  expect_match(conditionMessage(e), "byte offset 15000\\)$")

  expect_warning(expect_identical(process_xml(nest(5000)), list(a = frame(a = ""))),
                 "with elements inside", class = "quarnex_warning_unread")
  expect_s3_class(error_of(process_xml(nest(5001))), "rapidxml::parse_error")

  # Hundreds of levels below a field are ordinary content.
  expect_warning(
    out <- process_xml(paste0("<r><t><v>", nest(800, "deep"), "</v><w>1</w></t></r>")),
    class = "quarnex_warning_unread")
  expect_identical(out$t, frame(v = "", w = "1"))
  # Tags inside comments, character data and attribute values do not nest.
  hidden <- strrep("<a>", 10000)
  x <- sprintf("<r><!--%s--><t v='%s'><![CDATA[%s]]></t></r>", hidden, hidden, hidden)
  expect_identical(suppressWarnings(process_xml(x)),
                   list(t = frame_list(list(hidden), "")))
})

test_that("arguments that are not text fail before any parsing", {
  for (x in list(NULL, list("<r/>"), sum, environment())) {
    e <- error_of(process_xml(x))
    expect_identical(class(e), cpp_error("argument", "Rcpp::not_compatible"))
    expect_match(conditionMessage(e), "^Not compatible with STRSXP")
  }
})

test_that("other atomic vectors are read through as.character", {
  # A factor's labels are its text.
  expect_identical(
    process_xml(factor("<r><t><v>1</v></t></r>")), list(t = frame(v = "1"))
  )
  # The number 1 becomes the text "1", which is no markup.
  expect_match(conditionMessage(error_of(process_xml(1))), "^expected <")
  # The conversion dispatches from the global environment.
  assign("as.character.boom", function(x, ...) stop("boom in as.character"),
         envir = globalenv())
  e <- error_of(process_xml(structure(1, class = "boom")))
  rm("as.character.boom", envir = globalenv())
  expect_false(inherits(e, "C++Error"))
  expect_identical(conditionMessage(e), "boom in as.character")
})

test_that("an interrupt during the conversion of the argument stays an interrupt", {
  skip_on_os("windows")
  assign("as.character.slow", function(x, ...) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(2)
    "<r/>"
  }, envir = globalenv())
  seen <- tryCatch(
    process_xml(structure(1, class = "slow")),
    interrupt = function(e) "interrupt",
    error = function(e) "error"
  )
  rm("as.character.slow", envir = globalenv())
  expect_identical(seen, "interrupt")
})

test_that("calls leave the random number state as they found it", {
  set.seed(1)
  seed <- .Random.seed
  process_xml(dump("<t/>"))
  error_of(process_xml("<r"))
  expect_identical(.Random.seed, seed)
})

test_that("an R error while the tables are built releases the call's objects", {
  # R refuses to grow its vector heap past the limit, so one of the
  # allocations inside the call fails with R's own error. The limit cannot go
  # below the current heap; columns of empty cells outgrow it quickly.
  rows <- 2e5
  x <- dump(paste0("<t>", strrep("<c/>", 200), "</t>"), strrep("<t/>", rows - 1))
  fail_once <- function() error_at_heap_limit(function() process_xml(x))
  first <- fail_once()
  expect_s3_class(first, "error")
  expect_false(inherits(first, "C++Error"))
  before <- used_mb()
  for (i in 1:10) fail_once()
  # Nothing the failed calls built stays reachable.
  expect_lt(used_mb() - before, 1)
  expect_identical(process_xml(dump("<t><v>1</v></t>")), list(t = frame(v = "1")))
})

test_that("values beyond R's string limit fail clearly", {
  skip_if_not(identical(Sys.getenv("QUARNEX_TEST_LARGE"), "true"),
              "set QUARNEX_TEST_LARGE=true to run the tests on > 2 GB texts")
  half <- strrep("a", 2^30 + 10)
  e <- error_of(process_xml(c("<r><t><v>", half, half, "</v></t></r>")))
  expect_s3_class(e, "std::length_error")
  expect_match(conditionMessage(e), "table 't', column 'v', row 1 holds 2147483668 bytes")
  rm(e)
  gc()
  # A text past 2^31 bytes made of ordinary values works.
  piece <- strrep(sprintf("<t><v>%s</v><n_id>7</n_id></t>", strrep("b", 2^20)), 700)
  out <- process_xml(c("<r>", piece, piece, piece, "</r>"))
  expect_identical(nrow(out$t), 2100L)
  expect_identical(unique(nchar(out$t$v)), as.integer(2^20))
  expect_identical(unique(out$t$n_id), 7L)
})

test_that("the error is the whole text's first, however the batches finish", {
  good <- function(n) strrep("\n  <t><v>x</v><n_id>1</n_id></t>", n)
  # Each text fails where reading it whole in one go fails: at its first
  # syntax error, even when a later batch fails sooner, unless elements nest
  # too deeply further on; errors that need the whole text come at its end.
  cases <- list(
    list(paste0("<r>", good(3), "<t><v>&#12</v></t>", good(50), "<t><v>x</v", "</r>"),
         "expected ; at line 4, column 42 (byte offset 109)"),
    list(paste0("<r>", good(60), "\n<t a=1/>", good(5), "</r>"),
         "expected ' or \" at line 62, column 6 (byte offset 1929)"),
    list(paste0("<r>", good(2), "<t>&bad;&#1x;</t>", good(40), strrep("<a>", 5001)),
         "document is nested too deeply: more than 5000 levels of elements at line 43, column 15029 (byte offset 16361)"),
    list(paste0("<?xml version='1.0'?>\n<r>", good(80)),
         "unexpected end of data at line 82, column 32 (byte offset 2585)"),
    list(paste0("<r>", good(30), "</r>\n\n  tail"),
         "expected < at line 33, column 3 (byte offset 971)"),
    list(paste0("<r>", good(30), "</r><s><u a='1' b></s>"),
         "expected = at line 31, column 49 (byte offset 980)"),
    list(paste0("<r>", good(30), "<t><![CDATA[ never closed </t></r>"),
         "unexpected end of data at line 31, column 66 (byte offset 997)"),
    list(paste0("<r>", good(30), "\n<t></t x>", good(3), "</r>"),
         "expected > at line 32, column 8 (byte offset 971)"),
    list(paste0("<r>", good(3), "</r>", strrep("<a>", 5002)),
         "document is nested too deeply: more than 5000 levels of elements at line 4, column 15036 (byte offset 15103)"),
    list("\ufeffjunk<r/>", "expected < at line 1, column 4 (byte offset 3)")
  )
  for (case in cases) {
    for (setting in engine_settings) {
      for (x in list(case[[1]], strsplit(case[[1]], "")[[1]])) {
        e <- with_engine(setting, error_of(process_xml(x)))
        expect_identical(class(e), cpp_error("parse", "rapidxml::parse_error"))
        expect_identical(conditionMessage(e), case[[2]],
                         label = describe_setting(setting))
      }
    }
  }
})

test_that("the scan shared out in pieces is not misled by what a piece begins in", {
  # Records whose comments, character data, processing instructions and
  # attribute values hold what would be tags, between records too: a piece
  # that begins inside one of them reads those as tags, and every cut of
  # the text into pieces must still read as the text read on one thread.
  records <- c(
    "<r><a>1</a><!-- </r><r><a>x</a> --></r>",
    "<r><b><![CDATA[</b></r><r>]]></b><c x=\"</r><r>\" y='>'>2</c></r>",
    "<r><?pi </r><r><a> ?><a>3</a><e/></r>",
    "<!-- </dump> <r><a>c</a></r> -->",
    "<r><d><d><d>4</d></d></d></r>",
    "<s f='<s>'/>",
    "text at the root <![CDATA[ </r> ]]>",
    "<![CDATA[<r><a>6</a></r>]]>",
    "<![CDATA[one run]]>  <![CDATA[ of text]]>   <!-- in it --> <?pi?>",
    "<r/>"
  )
  body <- paste0("\n  ", rep(records, 12), collapse = "")
  text <- paste0("<dump>", body, "\n</dump>")
  broken <- paste0("<dump>", body, "\n  <r><a>5</b></r>", body, "</dump>")
  whole <- with_unread(process_xml(text))
  failed <- conditionMessage(error_of(process_xml(broken)))
  expect_identical(nrow(whole$value$r), 60L)
  for (piece in c(1:41, 97, 1000)) {
    for (threads in c(2, test_threads(4))) {
      setting <- list(threads = threads, batch = 40 * threads^2,
                      piece = piece)
      label <- sprintf("pieces of %d bytes on %d threads", piece, threads)
      expect_same(with_engine(setting, with_unread(process_xml(text))), whole,
                  label)
      expect_identical(
        conditionMessage(with_engine(setting, error_of(process_xml(broken)))),
        failed, label = label)
    }
  }
})

test_that("a text smaller than a batch, parsed whole, reads as its batches do", {
  outcome <- function(x, ...) {
    tryCatch(with_unread(process_xml(x, ...)),
             error = function(e) list(class(e), conditionMessage(e)))
  }
  texts <- c(
    "", " \n ", "<!-- a comment alone -->", "text", "<d><t><a>1</a></t>",
    "<?xml version='1.0'?>\n<!DOCTYPE d>\n<d><t><a>1</a></t></d>",
    "\ufeff<d><t><a>1</a></t></d>",
    "<![CDATA[a root of text]]><t><a>1</a></t>",
    "<d/><t><a>1</a></t>",
    "<d>beside<t a='x\ty'><a>1</a></t></d><after/><!-- c --> ",
    "<d><t><a>1</b></t></d>", "<d><t><a>&bad;</a></t></d>",
    strrep("<a>", 5000)
  )
  for (x in texts) {
    for (attributes in c(FALSE, TRUE)) {
      whole <- outcome(x, attributes = attributes)
      for (setting in engine_settings[1:2]) {
        expect_identical(with_engine(setting, outcome(x, attributes = attributes)),
                         whole, label = paste(substr(x, 1, 30),
                                              describe_setting(setting)))
      }
    }
  }
  # A text of one level too many is three bytes longer than any parsed whole.
  expect_match(conditionMessage(error_of(process_xml(strrep("<a>", 5001)))),
               "nested too deeply")
})

test_that("a document read in batches on threads is the document read whole", {
  x <- dump(
    "<a><k_id>1</k_id><s>x</s></a>", "text at the root",
    "<b><index>i</index><s>y</s><s>z</s></b>", "<![CDATA[cdata]]>",
    "<a><s>w</s><new/><k_id>2</k_id></a>", "<b/>", "<a>beside<k_id>3</k_id></a>"
  )
  whole <- with_unread(process_xml(x))
  expect_identical(names(whole$value), c("a", "", "b"))
  for (setting in engine_settings) {
    expect_identical(with_engine(setting, with_unread(process_xml(x))), whole,
                     label = describe_setting(setting))
  }
  # Memory is handed back to the system only after a call that freed much;
  # a call made to hand it back whatever it freed gives the same.
  for (setting in engine_settings[1:2]) {
    expect_identical(
      with_engine(setting, withr_options(list(quarnex.test_give_back_bytes = 0),
                                         with_unread(process_xml(x)))),
      whole, label = describe_setting(setting))
  }
})

test_that("values met on several threads, many and long, are each one string", {
  # More distinct values than a block of R strings holds, most met by
  # several threads in turn, and values longer than a block of a thread's
  # dictionary, which each get a block of their own between shorter ones.
  n <- 70000
  values <- c(sprintf("v%d", seq_len(n)), strrep("x", 2^20 + 3), "after",
              strrep("y", 2^21))
  at <- c(seq_along(values), rev(seq_along(values)), seq(1, n, by = 7))
  x <- dump(sprintf("<t><a>%s</a><b>%s</b></t>", values[at],
                    values[rev(at)]))
  expected <- list(t = frame(a = values[at], b = values[rev(at)]))
  settings <- list(list(threads = test_threads(4), batch = 4096, piece = 1000),
                   list(threads = 2, batch = 2^17, piece = 2^16))
  for (setting in settings) {
    expect_identical(with_engine(setting, process_xml(x)), expected,
                     label = describe_setting(setting))
  }
})

test_that("the thread count comes from the option quarnex.threads", {
  for (bad in list(0, 1.5, -2, NA, "2", TRUE, c(1, 2), Inf)) {
    e <- withr_options(list(quarnex.threads = bad), error_of(process_xml("<r/>")))
    expect_s3_class(e, "std::invalid_argument")
    expect_match(conditionMessage(e), "option quarnex.threads must be a whole number of at least 1")
  }
  expect_identical(withr_options(list(quarnex.threads = test_threads(3L)),
                                 process_xml(dump("<t/>"))),
                   list(t = frame(.rows = 1)))
})

test_that("a path given in place of the text is taken for what it is", {
  e <- error_of(process_xml(sample_path()))
  expect_s3_class(e, "quarnex_error")
  expect_match(conditionMessage(e), "`x` is the text of a dump.*use read_xml_tables\\(\\)")
  # Other text without markup still fails as the parser says.
  e <- error_of(process_xml("no-such-file.xml"))
  expect_s3_class(e, "rapidxml::parse_error")
})

test_that("only a single string without markup is looked for as a file", {
  path <- sample_path()
  # Each of these reaches the parser, which finds no root in it.
  for (x in list(c(path, path), c(path, ""), paste0(strrep("x/", 2100), "a"),
                 NA_character_)) {
    e <- error_of(process_xml(x))
    expect_s3_class(e, "rapidxml::parse_error")
  }
  e <- error_of(process_xml(enc2native(path), types = "character"))
  expect_match(conditionMessage(e), "use read_xml_tables\\(\\)")
})

test_that("arguments given at their defaults read as arguments left out", {
  x <- dump("<t><a_id>7x</a_id><b>1</b><b>2</b></t>", "<u k='v'><c>3</c></u>")
  given <- with_unread(process_xml(
    x, types = "character", attributes = FALSE, n_max = Inf,
    col_select = NULL, na = c("", "NA"), na_text = FALSE,
    type_errors = c("error", "na"), name_repair = "minimal"))
  expect_identical(given, with_unread(process_xml(x)))
  expect_false(is.null(given$unread))
})

test_that("the published entry points answer by name, with the one argument", {
  x <- dump(
    "<site><site_id>1</site_id><name>North</name></site>",
    "<road><index>7</index></road>"
  )
  expect_identical(.Call("quarnex_process_xml", x, PACKAGE = "quarnex"),
                   process_xml(x))
  runs <- data.frame(key_id = 1:2, phase_id = 3L, period_offset = 0L,
                     length = 2:1)
  expect_identical(.Call("quarnex_expand_tkey", runs, PACKAGE = "quarnex"),
                   expand_tkey(runs))
  expect_error(.Call("quarnex_process_xml", NULL, PACKAGE = "quarnex"),
               class = "Rcpp::not_compatible")
})

test_that("attributes of records read as cells before their elements", {
  x <- dump(
    "<row id='1' name='Lyon' index='i'/>",
    "<row name='x&#10;y\tz&#9;' k_id='7'><name>N</name><id>2</id></row>",
    "<other a='1'><a>2</a></other>"
  )
  expect_silent(out <- process_xml(x, attributes = TRUE))
  # An attribute and an element of one name are two columns of that name,
  # the attribute's first; each keeps its own values. As XML normalises an
  # attribute value, a tab or a line feed written in it is a space.
  expect_identical(out, list(
    row = frame_list(list(c("1", ""), c("Lyon", "x\ny z\t"), c("i", ""),
                          c(0L, 7L), c("", "N"), c("", "2")),
                     c("id", "name", "index2", "k_id", "name", "id")),
    other = frame_list(list("1", "2"), c("a", "a"))
  ))
  for (setting in engine_settings) {
    expect_identical(with_engine(setting, process_xml(x, attributes = TRUE)),
                     out, label = describe_setting(setting))
  }
  # Types name an attribute's column as any other; both columns of a name
  # take the type.
  typed <- process_xml(x, attributes = TRUE,
                       types = list(other = c(a = "integer"), .default = "guess"))
  expect_identical(typed$other, frame_list(list(1L, 2L), c("a", "a")))
  expect_identical(typed$row$id, c(1L, NA))
  # Left unread, they are reported.
  got <- with_unread(process_xml(x))
  expect_identical(got$value$row, frame_list(
    list(c("", "N"), c("", "2")), c("name", "id")))
  expect_identical(got$unread$kind, "attributes")
  expect_identical(got$unread$count, 6)
  expect_identical(got$unread$place, "table 'row', row 1")
  expect_error(process_xml(x, attributes = NA), class = "quarnex_error")
  # An entity left as written in an attribute read as a cell is reported
  # there; in one not read, with the attribute.
  y <- "<!DOCTYPE d [<!ENTITY nb ' '>]><d><row a='x&nb;'><v>1</v></row></d>"
  expect_identical(with_unread(process_xml(y, attributes = TRUE))$unread,
                   data.frame(kind = "unexpanded", count = 1,
                              place = "table 'row', column 'a', row 1",
                              detail = "'&nb;'"))
  expect_identical(with_unread(process_xml(y))$unread$kind, "attributes")
})

test_that("each kind of unread data is reported once, with the first place in the document", {
  x <- paste0(
    "<!DOCTYPE d [<!ENTITY e 'v'>]><d>",
    "<a><k_id>1</k_id><v>ok</v></a>",
    "<b><addr><street>High</street></addr><v>1</v><v>2</v></b>",
    "<a><k_id>550e8400-e29b-41d4-a716-446655440000</k_id><v>&e; &amp;</v></a>",
    "<a><k_id>A-17</k_id><k_id>3000000000</k_id></a>",
    "</d><after/><and><more/></and>"
  )
  for (setting in engine_settings) {
    got <- with_engine(setting, with_unread(process_xml(x)))
    # The values stay what they are.
    expect_identical(got$value$a$k_id, c(1L, 550L, 2147483647L),
                     label = describe_setting(setting))
    expect_identical(got$value$a$v, c("ok", "&e; &", ""))
    expect_identical(got$value$b,
                     frame_list(list("", "2", ""), c("addr", "v", "v")))
    expect_identical(got$unread, data.frame(
      kind = c("id", "nested", "overwritten", "after_root", "unexpanded"),
      count = c(3, 1, 2, 2, 1),
      place = c("table 'a', column 'k_id', row 2",
                "table 'b', column 'addr', row 1",
                "table 'b', column 'v', row 1", "",
                "table 'a', column 'v', row 2"),
      detail = c("'550e8400-e29b-41d4-a716-446655440000'", "", "", "'after'",
                 "'&e;'")), label = describe_setting(setting))
  }
  w <- tryCatch(process_xml(x), warning = function(w) w)
  expect_s3_class(w, c("quarnex_warning_unread", "quarnex_warning"))
  expect_match(conditionMessage(w), "types = list(.id = \"character\")",
               fixed = TRUE)
  # A clean dump warns nothing, and the published entry point never does.
  expect_silent(process_xml(dump("<t><k_id> 7 </k_id><v></v><n_id/></t>")))
  expect_silent(plain <- .Call("quarnex_process_xml", x, PACKAGE = "quarnex"))
  expect_null(attr(plain, "unread"))
  expect_identical(plain, suppressWarnings(process_xml(x)))
})

test_that("a text marked latin1 is read as UTF-8, and a long string is no path", {
  x <- "<r><caf\xe9><n\xe4me>\xe9t\xe9</n\xe4me></caf\xe9></r>"
  Encoding(x) <- "latin1"
  out <- process_xml(x)
  strings <- c(names(out), names(out[[1]]), out[[1]][[1]])
  expect_identical(strings, c("caf\u00e9", "n\u00e4me", "\u00e9t\u00e9"))
  expect_identical(Encoding(strings), rep("UTF-8", 3))
  expect_true(all(validUTF8(strings)))
  # Its errors count columns in its characters.
  bad <- "<r>\xe9\xe9<t></u></r>"
  Encoding(bad) <- "latin1"
  expect_identical(conditionMessage(error_of(process_xml(bad))), paste(
    "invalid closing tag name at line 1, column 12 (byte offset 13 in the",
    "text converted to UTF-8)"))
  for (n in c(4095, 4096, 5000)) {
    e <- expect_silent(error_of(process_xml(strrep("a", n))))
    expect_s3_class(e, "rapidxml::parse_error")
  }
})
