# Random documents for differential testing, and a second flattener to check
# process_xml() against. The flattener reads the document with xml2 and knows
# nothing of how a document was generated, so a fault in the generator shows
# up as a disagreement instead of being repeated in the expected result.
#
# The generator keeps to markup that libxml2 and the native parser must read
# alike: well-formed XML 1.0 in UTF-8 with one element at the top, no
# entities beyond the five predefined ones, character references only to
# characters XML allows, and no text that is white space only once decoded
# but not as written (the native parser drops white space by its raw bytes,
# libxml2 keeps text nodes by their decoded content). Carriage returns,
# character data, comments and processing instructions go anywhere text may.

# A light run leaves out the large inputs and tries fewer random ones: under
# the memory checkers (QUARNEX_TEST_LIGHT=true), and on CRAN, whose checks
# give a package's tests a few minutes of two cores.
light_run <- function() {
  identical(Sys.getenv("QUARNEX_TEST_LIGHT"), "true") ||
    (!interactive() && !isTRUE(as.logical(Sys.getenv("NOT_CRAN", "false"))))
}

# Valgrind does long double arithmetic in 64 bits, so R's own parsing and
# formatting of numbers at their last digit differ under it from a native run.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"))

skip_if_light <- function() {
  skip_if(light_run(), paste("large inputs are left out on CRAN and when",
                             "QUARNEX_TEST_LIGHT=true"))
}

# expect_identical() with its diff worked out only on failure: waldo's
# comparison of large equal results would dominate the run. waldo (0.4.0)
# finds no difference between the string "NA" and NA, so identical() alone
# decides.
expect_same <- function(object, expected, label) {
  if (identical(object, expected)) return(succeed())
  expect_identical(object, expected, label = label)
  fail(sprintf("%s is not identical to the expected value", label))
}

# The number of random inputs to try: a quarter as many in a light run,
# where each input still runs every path but, in an instrumented build,
# costs many times more.
random_rounds <- function(n) {
  if (light_run()) n %/% 4L else n
}

pick <- function(x, n = 1L) x[sample.int(length(x), n, replace = TRUE)]

chance <- function(p) stats::runif(1) < p

# ---- the generator -------------------------------------------------------

random_table_names <- c(
  "site", "road", "t", "index", "x.y", "a-b", "_u", "caf\u00e9", "\u65e5\u672c",
  "node_id"
)
random_field_names <- c(
  "k_id", "x", "y", "index", "index2", "Index", "z_id", "w", "_id", "id",
  "\u00e9_id", "na\u00efve", "a.b", "a-b_id", "K_ID", "stra\u00dfe"
)

# A code point that XML allows and neither parser takes for white space.
random_code_point <- function() {
  switch(sample.int(4L, 1L),
    pick(c(33L, 65L, 97L, 127L, 133L, 160L, 233L, 0x263A, 0x1F600, 0xE000,
           0xFFFD, 0x10000, 0x10FFFF)),
    sample(33:0xD7FF, 1L),
    sample(0xE000:0xFFFD, 1L),
    sample(0x10000:0x10FFFF, 1L)
  )
}

random_char_ref <- function() {
  cp <- random_code_point()
  zeros <- if (chance(0.1)) "00" else ""
  switch(sample.int(3L, 1L),
    sprintf("&#%s%d;", zeros, cp),
    sprintf("&#x%s%X;", zeros, cp),
    sprintf("&#x%s%x;", zeros, cp)
  )
}

# Literal white space as written in a document, with the line ends of
# Windows and old Macs among them.
random_space <- function() {
  paste0(pick(c(" ", "  ", "\t", "\n", "\n  ", "\n\t\t", "\r\n", "\r",
                "\r\n  "), sample(1:3, 1L)),
         collapse = "")
}

literal_words <- c(
  "a", "Lyon", "North Quay", "42", "-7", "NA", "\u00e9", "\u00c9tang",
  "\u65e5\u672c", "\u263a", "\U0001d11e", "\u00a0", ">", "'", "\"", "?", "!",
  "=", "/", "%", "#", ";", "[", "x]y", "-->", "?>", "a\r\nb", "x\ry"
)
space_tokens <- c(" ", "\t", "\n", "\r\n", "\r", "&#9;", "&#10;", "&#13;",
                  "&#32;", "&#x20;")

# Character data with at least one character that is no white space, as it
# must be written between tags: markup characters escaped.
random_text <- function(max_tokens = 6L) {
  solid <- function() {
    switch(sample.int(3L, 1L),
      pick(literal_words),
      pick(c("&amp;", "&lt;", "&gt;", "&quot;", "&apos;")),
      random_char_ref()
    )
  }
  n <- sample.int(max_tokens, 1L)
  tokens <- vapply(seq_len(n), function(i) {
    if (chance(0.3)) pick(space_tokens) else solid()
  }, "")
  tokens[sample.int(n, 1L)] <- solid()
  paste0(tokens, collapse = "")
}

# What an id cell may hold: numbers with the leading and trailing text atoi
# reads past or stops at, and values beyond 32 bits.
random_id_text <- function() {
  number <- pick(c(
    "0", "7", "-7", "+5", "42", "0012", "2147483647", "2147483648",
    "-2147483648", "-2147483647", "99999999999", "-99999999999",
    strrep("9", 30), paste0(strrep("0", 25), "31")
  ))
  if (chance(0.2)) number <- as.character(sample(-1e6:1e6, 1L))
  lead <- if (chance(0.3)) pick(c(" ", "\t", "\n ", "\r\n", "&#32;", "&#9;")) else ""
  tail <- if (chance(0.3)) pick(c("abc", ".9", " 5", "e3", "&amp;", "\u00e9",
                                  " ", "\r\n", "\t ")) else ""
  switch(sample.int(6L, 1L),
    paste0(lead, number, tail), paste0(lead, number, tail), paste0(lead, number),
    pick(c("abc", "- 1", "+-3", "-", "x12", "&#x31;&#50;")),
    paste0(number, tail),
    random_text()
  )
}

random_comment <- function() {
  body <- pick(c("", " note ", " <a><b> & ", "x", " \u00e9 ", "<![CDATA[ "))
  sprintf("<!--%s-->", body)
}

random_pi <- function() {
  sprintf("<?%s%s?>", pick(c("pi", "app", "q")),
          pick(c("", " data", " <a> & </b>", " x='1'")))
}

random_cdata <- function() {
  sprintf("<![CDATA[%s]]>",
          pick(c("", " ", "raw <data>", "&amp; &#65;", "a]b", "]]", "\u00e9\n",
                 "<a><a><a>", "x\r\ny", "12", "\r")))
}

join_markup <- function(parts) paste0(parts, collapse = "")

random_attributes <- function() {
  if (!chance(0.3)) return("")
  names <- sample(c("a", "b", "lang", "x-y", "\u00e9"), sample(1:3, 1L))
  values <- vapply(names, function(n) {
    value <- pick(c("1", "", "x > y", "&amp;&lt;", "\u263a", "<a>", "a'b"))
    value <- gsub("<", "&lt;", value, fixed = TRUE)
    if (grepl("'", value, fixed = TRUE)) sprintf("\"%s\"", value)
    else sprintf(pick(c("'%s'", "\"%s\"")), value)
  }, "")
  paste0(pick(c(" ", "\n  ", "\t"), length(names)), names,
         pick(c("=", " = "), length(names)), values, collapse = "")
}

# The content of a field: text, white space, comments, processing
# instructions, character data and child elements in any order. Its value
# is its text and character data joined; the elements add nothing.
random_field_content <- function(id, depth = 0L) {
  n <- sample(0:4, 1L, prob = c(0.15, 0.45, 0.2, 0.1, 0.1))
  parts <- vapply(seq_len(n), function(i) {
    switch(sample(1:7, 1L, prob = c(6, 2, 1, 1, 1, 1, 1)),
      if (id && chance(0.7)) random_id_text() else random_text(),
      random_space(),
      random_comment(),
      random_pi(),
      random_cdata(),
      if (depth < 2L) random_element(pick(c("b", "i", "k_id")), id, depth + 1L)
      else "<b/>",
      pick(c("&#x31;", "&amp;x", "\u00e9"))
    )
  }, "")
  join_markup(parts)
}

random_element <- function(name, id = FALSE, depth = 0L) {
  content <- random_field_content(id, depth)
  close_space <- if (chance(0.1)) pick(c(" ", "\n")) else ""
  if (!nzchar(content) && chance(0.5)) {
    sprintf("<%s%s%s/>", name, random_attributes(), pick(c("", " ")))
  } else {
    sprintf("<%s%s>%s</%s%s>", name, random_attributes(), content, name,
             close_space)
  }
}

# One record: its fields, and sometimes text or character data beside them.
# With `unique_names`, no name (the empty name of that text included) occurs
# twice.
random_record <- function(table, fields, unique_names, pretty) {
  n <- sample(0:8, 1L)
  names <- pick(fields, n)
  if (unique_names) names <- unique(names)
  items <- vapply(names, function(f) {
    random_element(f, id = grepl("_id$", f))
  }, "", USE.NAMES = FALSE)
  beside <- if (unique_names) 1L else 3L
  for (k in seq_len(sample(0:beside, 1L, prob = c(8, rep(1, beside))))) {
    extra <- if (chance(0.6)) random_text() else random_cdata()
    items <- append(items, extra, after = sample(0:length(items), 1L))
  }
  for (k in seq_len(sample(0:2, 1L, prob = c(6, 1, 1)))) {
    extra <- if (chance(0.5)) random_comment() else random_pi()
    items <- append(items, extra, after = sample(0:length(items), 1L))
  }
  indent <- if (pretty) "\n    " else ""
  body <- join_markup(paste0(indent, items))
  if (!nzchar(body) && chance(0.5)) {
    return(sprintf("<%s%s/>", table, random_attributes()))
  }
  sprintf("<%s%s>%s%s</%s>", table, random_attributes(), body,
          if (pretty) "\n  " else "", table)
}

# A whole dump. `repeat_in_first` lets the first record of a table repeat a
# field name, which makes repeated columns.
random_document <- function(n_records = sample(0:30, 1L),
                            tables = sample(random_table_names,
                                            sample(1:4, 1L)),
                            fields = sample(random_field_names,
                                            sample(2:8, 1L)),
                            repeat_in_first = FALSE) {
  pretty <- chance(0.5)
  seen <- character()
  items <- character(n_records)
  for (i in seq_len(n_records)) {
    if (chance(0.05)) {
      # Text or character data directly in the root is a record of the
      # table with the empty name.
      items[i] <- if (chance(0.5)) random_text() else random_cdata()
      next
    }
    table <- pick(tables)
    first <- !table %in% seen
    seen <- c(seen, table)
    items[i] <- random_record(table, fields, first && !repeat_in_first, pretty)
  }
  between <- function() {
    if (chance(0.1)) return(if (chance(0.5)) random_comment() else random_pi())
    if (pretty) "\n  " else if (chance(0.1)) random_space() else ""
  }
  body <- join_markup(vapply(items, function(x) paste0(between(), x), "",
                            USE.NAMES = FALSE))
  root <- pick(c("dump", "r", "t", "\u00e9"))
  prolog <- paste0(
    if (chance(0.1)) "\ufeff" else "",
    if (chance(0.4)) pick(c("<?xml version=\"1.0\"?>",
                            "<?xml version='1.0' encoding='UTF-8'?>\n")) else "",
    if (chance(0.2)) random_comment() else "",
    if (chance(0.2)) random_space() else "",
    if (chance(0.1)) sprintf("<!DOCTYPE %s>\n", root) else "",
    if (chance(0.1)) random_pi() else ""
  )
  epilog <- paste0(
    if (chance(0.3)) random_space() else "",
    if (chance(0.1)) random_comment() else "",
    if (chance(0.1)) random_pi() else ""
  )
  paste0(prolog, "<", root, random_attributes(), ">", body,
         if (pretty) "\n" else "", "</", root, ">", epilog)
}

# The text cut into pieces at random bytes, some of them empty. A cut may
# fall inside a UTF-8 sequence, so single pieces need not be valid strings.
random_pieces <- function(text, max_cuts = 8L) {
  bytes <- charToRaw(text)
  n <- length(bytes)
  cuts <- sort(sample(0:n, sample.int(max_cuts, 1L), replace = TRUE))
  from <- c(0L, cuts)
  to <- c(cuts, n)
  vapply(seq_along(from), function(i) {
    rawToChar(bytes[seq_len(to[i] - from[i]) + from[i]])
  }, "")
}

# ---- the reference flattener ---------------------------------------------

# Strings as the bytes that make them, without an encoding mark: the
# comparison is about bytes, whatever the locale.
unmarked <- function(x) {
  Encoding(x) <- "unknown"
  x
}

# Text made of the characters the native parser skips between nodes.
is_blank <- function(x) grepl("^[ \t\n\r]*$", x, useBytes = TRUE)

# The content of a node as the native parser reads it: each element, and
# each run of text and character data that no element parts, its pieces
# joined (comments, processing instructions and text that is white space
# only add nothing). A run's name is empty.
content_items <- function(node) {
  children <- xml2::xml_contents(node)
  type <- xml2::xml_type(children)
  items <- list()
  run <- NULL
  for (i in seq_along(children)) {
    if (type[i] == "element") {
      if (!is.null(run)) items[[length(items) + 1L]] <- run
      run <- NULL
      child <- children[[i]]
      items[[length(items) + 1L]] <- list(
        element = TRUE, node = child, name = unmarked(xml2::xml_name(child)))
    } else if (type[i] %in% c("text", "cdata")) {
      text <- xml2::xml_text(children[[i]])
      if (type[i] == "text" && is_blank(text)) next
      run <- if (is.null(run)) {
        list(element = FALSE, name = "", value = text)
      } else {
        utils::modifyList(run, list(value = paste0(run$value, text)))
      }
    }
  }
  if (!is.null(run)) items[[length(items) + 1L]] <- run
  items
}

# A field's value, and whether it holds elements: its text and character
# data joined in document order.
field_value <- function(item) {
  if (!item$element) return(list(value = unmarked(item$value), nested = FALSE))
  inner <- content_items(item$node)
  nested <- any(vapply(inner, `[[`, TRUE, "element"))
  text <- vapply(Filter(function(x) !x$element, inner), `[[`, "", "value")
  list(value = unmarked(paste0(text, collapse = "")), nested = nested)
}

# C's atoi, with values past the 32-bit range held at +-2147483647.
atoi <- function(x) {
  m <- regmatches(x, regexec("^[ \t\n\v\f\r]*([+-]?)([0-9]*)", x,
                             useBytes = TRUE))
  vapply(m, function(parts) {
    digits <- sub("^0+", "", parts[3])
    value <- if (!nzchar(digits)) 0 else if (nchar(digits) > 10) Inf
             else as.numeric(digits)
    value <- min(value, 2147483647)
    as.integer(if (parts[2] == "-") -value else value)
  }, 0L)
}

# Whether atoi reads the whole of `x`: a number within R's integer range
# with white space around it at most, or white space alone.
atoi_whole <- function(x) {
  m <- regmatches(x, regexec(
    "^[ \t\n\v\f\r]*([+-]?[0-9]+)?[ \t\n\v\f\r]*$", x, useBytes = TRUE))
  vapply(m, function(parts) {
    if (!length(parts)) return(FALSE)
    if (!nzchar(parts[2])) return(TRUE)
    digits <- sub("^[+-]?0*", "", parts[2])
    nchar(digits) <= 10 && (!nzchar(digits) || as.numeric(digits) <= 2147483647)
  }, TRUE)
}

# A value as the reader shows it in its report: at most 40 bytes, cut
# where a character starts.
shown_value <- function(x) {
  bytes <- charToRaw(x)
  if (length(bytes) <= 40L) return(paste0("'", x, "'"))
  cut <- 40L
  while (cut > 0L && bitwAnd(as.integer(bytes[cut + 1L]), 0xC0L) == 0x80L) {
    cut <- cut - 1L
  }
  paste0("'", rawToChar(bytes[seq_len(cut)]), "...'")
}

# The report of what a read could not put in a cell, as the engine makes
# it: the kinds met, in the engine's order, with their counts and the first
# of each.
unread_frame <- function(seen) {
  kinds <- c("id", "nested", "overwritten", "after_root", "unexpanded",
             "attributes")
  met <- kinds[kinds %in% names(seen)]
  if (!length(met)) return(NULL)
  field <- function(name) {
    unmarked(vapply(met, function(k) seen[[k]][[name]], "", USE.NAMES = FALSE))
  }
  structure(list(
    kind = met,
    count = vapply(met, function(k) as.numeric(seen[[k]]$count), 0,
                   USE.NAMES = FALSE),
    place = field("place"), detail = field("detail")
  ), class = "data.frame", row.names = c(NA_integer_, -length(met)))
}

# The value and the warning of what a read could not put in a cell, its
# report (NULL when there is no warning).
with_unread <- function(code) {
  unread <- NULL
  value <- withCallingHandlers(code, quarnex_warning_unread = function(w) {
    unread <<- w$unread
    invokeRestart("muffleWarning")
  })
  list(value = value, unread = unread)
}

# Where each field of a record is found: the first column of its name from
# the position after the previous field's column, wrapping round to the
# start; a name not found anywhere becomes a new column at the end. (The
# cell written is then that name's first column.)
place_fields <- function(columns, fields) {
  at <- integer(length(fields))
  from <- 1L
  for (i in seq_along(fields)) {
    n <- length(columns)
    order <- if (from <= n) c(from:n, seq_len(from - 1L)) else seq_len(n)
    hit <- order[columns[order] == fields[i]][1L]
    if (is.na(hit)) {
      columns <- c(columns, fields[i])
      hit <- n + 1L
    }
    at[i] <- hit
    from <- hit + 1L
  }
  list(columns = columns, at = at)
}

# The tables and the report of what they could not hold, as the reader
# gives them, with the attributes of records as cells when `attributes`.
reference_read <- function(text, attributes = FALSE) {
  result_name <- function(x) {
    x <- sub("^>", "", x)
    x[x == "index"] <- "index2"
    x
  }
  doc <- xml2::read_xml(charToRaw(text), options = "")
  records <- content_items(xml2::xml_root(doc))
  tables <- list()
  seen <- list()
  note <- function(kind, place, detail = "", n = 1) {
    if (is.null(seen[[kind]])) {
      seen[[kind]] <<- list(count = 0, place = place, detail = detail)
    }
    seen[[kind]]$count <<- seen[[kind]]$count + n
  }
  for (record in records) {
    table <- record$name
    key <- paste0("=", table)
    t <- tables[[key]]
    fields <- values <- character()
    nested <- logical()
    if (record$element) {
      # An attribute's column is apart from an element's of the same name.
      held <- xml2::xml_attrs(record$node)
      if (attributes && length(held)) {
        fields <- paste0(">", unmarked(names(held)))
        values <- unmarked(unname(held))
        nested <- rep(FALSE, length(held))
      } else if (length(held)) {
        note("attributes", sprintf("table '%s', row %d", table,
                                   length(t$rows) + 1L),
             sprintf("'%s'", unmarked(names(held)[1])), length(held))
      }
      for (item in content_items(record$node)) {
        v <- field_value(item)
        fields <- c(fields, item$name)
        values <- c(values, v$value)
        nested <- c(nested, v$nested)
      }
    }
    # A table's first record gives it all its fields, repeats included.
    if (is.null(t)) t <- list(name = table, columns = fields, rows = list())
    placed <- place_fields(t$columns, fields)
    t$columns <- placed$columns
    row <- length(t$rows) + 1L
    # A repeated column name is written through its first column.
    at <- match(t$columns[placed$at], t$columns)
    for (k in seq_along(at)) {
      place <- sprintf("table '%s', column '%s', row %d", table,
                       result_name(t$columns[at[k]]), row)
      if (at[k] %in% at[seq_len(k - 1L)]) note("overwritten", place)
      if (nested[k]) note("nested", place)
      if (grepl("_id$", t$columns[at[k]], useBytes = TRUE) &&
          !atoi_whole(values[k])) {
        note("id", place, shown_value(values[k]))
      }
    }
    t$rows[[row]] <- list(at = at, values = values)
    tables[[key]] <- t
  }
  frames <- lapply(tables, function(t) {
    n <- length(t$rows)
    is_id <- grepl("_id$", t$columns, useBytes = TRUE)
    cells <- lapply(is_id, function(id) {
      if (id) integer(n) else character(n)
    })
    for (row in seq_len(n)) {
      r <- t$rows[[row]]
      for (k in seq_along(r$at)) {
        j <- r$at[k]
        cells[[j]][row] <- if (is_id[j]) atoi(r$values[k]) else r$values[k]
      }
    }
    frame_list(cells, result_name(t$columns), n)
  })
  list(
    tables = stats::setNames(unname(frames),
                             vapply(tables, `[[`, "", "name", USE.NAMES = FALSE)),
    unread = unread_frame(seen)
  )
}

reference_tables <- function(text) reference_read(text)$tables

# ---- key tables ----------------------------------------------------------

# A column of integers as one of the types the expansion accepts.
as_random_type <- function(x, type) {
  switch(type,
    integer = x,
    double = x + ifelse(is.na(x) | x < 0, 0, pick(c(0, 0.25, 0.9), length(x))),
    factor = {
      # Codes equal to x where x is at least 1.
      f <- factor(pmax(x, 1L), levels = seq_len(max(c(1L, x), na.rm = TRUE)))
      f[is.na(x)] <- NA
      f
    },
    logical = as.logical(x %% 2L)
  )
}

random_key_table <- function(n = sample(0:25, 1L)) {
  ints <- function(range, na = 0.1) {
    x <- sample(range, n, replace = TRUE)
    x[stats::runif(n) < na] <- NA
    x
  }
  key <- as_random_type(ints(1:40), pick(c("integer", "double", "factor",
                                           "logical")))
  phase <- as_random_type(ints(1:5), pick(c("integer", "double", "factor",
                                            "logical")))
  offset <- ints(c(-5:30, -2147483647L, 2147483640L, 2147483643L), na = 0.15)
  offset <- as_random_type(offset, pick(c("integer", "double")))
  length <- ints(0:4, na = 0)
  length <- as_random_type(length, pick(c("integer", "integer", "double",
                                          "logical")))
  if (n > 0 && chance(0.15)) {
    length[sample.int(n, 1L)] <- pick(list(-1L, NA, -3, 7L))[[1]]
  }
  columns <- list(key_id = key, phase_id = phase, period_offset = offset,
                  length = length)
  if (chance(0.3)) columns$note <- rep("x", n)
  columns <- columns[sample(names(columns))]
  structure(columns, class = "data.frame", row.names = .set_row_names(n))
}

# The expansion, or the condition it must fail with, worked out with R's own
# vector functions. A missing length ends the checks with R's error for a
# negative vector length, as an allocation of that size would.
reference_expand <- function(x) {
  column <- function(name) as.integer(x[[name]])
  len <- column("length")
  offset <- column("period_offset")
  fail <- function(message) list(error = message)
  for (i in seq_along(len)) {
    if (is.na(len[i])) return(fail(sprintf("row %d: length is NA", i)))
    if (len[i] < 0L) {
      return(fail(sprintf("row %d: length is negative (%d)", i, len[i])))
    }
    if (!is.na(offset[i]) && as.numeric(offset[i]) + len[i] > 2147483646) {
      return(fail(sprintf(
        "row %d: period_offset + length is %.0f, beyond the largest period 2147483646",
        i, as.numeric(offset[i]) + len[i]
      )))
    }
  }
  list(value = data.frame(
    key = rep.int(column("key_id"), len),
    phase_id = rep.int(column("phase_id"), len),
    period_id = rep.int(offset, len) + sequence(len)
  ))
}

# ---- dumps read in parts -------------------------------------------------

# Values by what guessing makes of a column of them, from the narrowest to
# the widest: a column draws from one pool and, from some point of the dump
# on, from a wider one, so that the value that widens it may stand in any
# part of a read in parts. Some only R types (Inf, hexadecimal, complex).
parted_pools <- list(
  logical = c("T", "F", "TRUE", "FALSE", "", "NA"),
  integer = c("1", "-7", "0012", "42", "", "NA"),
  double = c("1.5", "-0.25", "1e3", "7", ""),
  by_r = c("Inf", "0x1A", "NaN", "-inf", "2"),
  complex = c("1i", "1+2i", "-3.5-0.5i"),
  text = c("a", "Lyon", "NA", "\u00e9t\u00e9", "true", "0xZZ")
)

# A dump in blocks of records. Each block gives its tables' records in an
# order of its own, runs of one table or interleaved; a table may first
# appear in a late block, and a column may stay empty until one. Without
# `complex`, no column guesses complex (which no database keeps).
random_parted_dump <- function(blocks = sample(2:5, 1L), complex = TRUE) {
  pools <- names(parted_pools)
  if (!complex) pools <- setdiff(pools, "complex")
  tables <- sample(c("site", "road", "t", "caf\u00e9"), sample(1:4, 1L))
  fields <- lapply(tables, function(t) {
    names <- sample(c("k_id", "n", "d", "l", "s", "x", "index", "index2",
                      "caf\u00e9"), sample(1:5, 1L))
    lapply(names, function(name) {
      early <- sample(length(pools), 1L)
      list(name = name, early = pools[early],
           late = pools[sample(early:length(pools), 1L)],
           widens = sample(blocks, 1L),
           from = if (chance(0.2)) blocks else sample(blocks, 1L))
    })
  })
  starts <- ifelse(stats::runif(length(tables)) < 0.3,
                   sample(blocks, length(tables), TRUE), 1L)
  seen <- character()
  record <- function(k, block) {
    first <- !tables[k] %in% seen
    seen <<- c(seen, tables[k])
    cells <- character()
    for (f in fields[[k]]) {
      if (block < f$from || chance(0.15)) next
      pool <- parted_pools[[if (block >= f$widens && chance(0.5)) f$late
                            else f$early]]
      value <- pick(pool)
      copies <- if (first && chance(0.1)) 2L else 1L
      cells <- c(cells, rep(if (!nzchar(value) && chance(0.5))
        sprintf("<%s/>", f$name) else sprintf("<%s>%s</%s>", f$name, value,
                                             f$name), copies))
    }
    cells <- cells[sample.int(length(cells))]
    if (chance(0.03)) cells <- c(cells, "beside")
    sprintf("<%s>%s</%s>", tables[k], paste(cells, collapse = ""), tables[k])
  }
  records <- unlist(lapply(seq_len(blocks), function(block) {
    here <- which(starts <= block)
    runs <- lapply(sample(here, length(here)), function(k) {
      rep(k, sample(1:8, 1L))
    })
    order <- unlist(runs)
    if (chance(0.3)) order <- sample(order)
    out <- vapply(order, record, "", block = block)
    if (chance(0.05)) out <- c(out, "<![CDATA[root text]]>")
    out
  }))
  paste0("<dump>\n", paste(records, collapse = "\n"), "\n</dump>\n")
}

# Dumps of one table `t`, or of `t` and `u`, whose every record is a part
# of its own in a read in parts of one byte, and in which the value or the
# table that widens the full read's columns comes last, or first.
widening_cases <- list(
  "integers, then a double" = c(rep("<t><a>1</a></t>", 3), "<t><a>2.5</a></t>"),
  "logicals, then text" = c(rep("<t><a>T</a></t>", 3), "<t><a>x</a></t>"),
  "numbers, then text" = c("<t><a>1</a></t>", "<t><a>2.5</a></t>",
                           "<t><a>abc</a></t>"),
  "text first, then numbers" = c("<t><a>abc</a></t>", "<t><a>1</a></t>"),
  "a column empty until the last record" = c(
    rep("<t><b>1</b></t>", 3), "<t><b>2</b><a>7</a></t>"),
  "a table in the last record" = c(rep("<t><a>1</a></t>", 3),
                                   "<u><c>1.5</c></u>"),
  "tables in other orders" = c("<u><c>x</c></u>", "<t><a>1</a></t>",
                               "<t><a>2.5</a></t>", "<u><c>2</c></u>"),
  "the text NA in a column of text" = c("<t><a>NA</a></t>", "<t><a>1</a></t>",
                                        "<t><a>x</a></t>"),
  "integers, then a value R reads as a double" = c(
    rep("<t><a>1</a></t>", 3), "<t><a>Inf</a></t>"),
  "a hexadecimal number, then integers" = c("<t><a>0x1A</a></t>",
                                            rep("<t><a>3</a></t>", 3)),
  "a value R reads as no number, after numbers" = c(
    "<t><a>1</a></t>", "<t><a>Inf</a></t>", "<t><a>0xZZ</a></t>"),
  "a repeated field, then a double" = c("<t><a>1</a><a>2</a></t>",
                                        "<t><a>1.5</a></t>"),
  "an _id column and blanks" = c("<t><k_id>1</k_id><a></a></t>",
                                 "<t><k_id>x</k_id><a>  </a></t>",
                                 "<t><a>F</a></t>")
)
