# Typed reads against R itself: a guessed column must be what
# type.convert() makes of the character read, and a column given a type
# what as.numeric() or as.logical() makes of it. The documents are built
# from values written so that the character read gives them back exactly:
# markup characters escaped, and white space written as character
# references, which the parser never drops. (XML holds no other control
# characters, so no value has one.)

xml_value <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  for (c in c(" ", "\t", "\n", "\r")) {
    x <- gsub(c, sprintf("&#%d;", utf8ToInt(c)), x, fixed = TRUE)
  }
  x
}

# One table of records: `columns` is a named list of character vectors of
# one length, a row per record; NA leaves the field out of its record.
typed_records <- function(table, columns) {
  rows <- if (length(columns)) length(columns[[1]]) else 0L
  fields <- lapply(seq_along(columns), function(j) {
    v <- columns[[j]]
    name <- names(columns)[j]
    out <- sprintf("<%s>%s</%s>", name, xml_value(v), name)
    out[is.na(v)] <- ""
    out
  })
  body <- if (length(fields)) do.call(paste0, fields) else character(rows)
  sprintf("<%s>%s</%s>", rep(table, rows), body, rep(table, rows))
}

typed_dump <- function(...) {
  tables <- list(...)
  dump(unlist(Map(typed_records, names(tables), tables), use.names = FALSE))
}

# A data frame's columns through f(column, name), attributes kept.
map_columns <- function(frame, f) {
  kept <- attributes(frame)
  x <- unclass(frame)
  for (j in seq_along(x)) x[j] <- list(f(x[[j]], names(x)[j]))
  attributes(x) <- kept
  x
}

# What `types = "guess"` must give: every column whose name does not end in
# "_id" as type.convert() converts the character read.
guessed <- function(tables) {
  lapply(tables, map_columns, function(x, name) {
    if (grepl("_id$", name, useBytes = TRUE)) x
    else utils::type.convert(x, na.strings = c("", "NA"), as.is = TRUE)
  })
}

# ---- random values -----------------------------------------------------

# Decimals of 1 to 25 digits, the point anywhere or nowhere, some with an
# exponent (mostly small, a few far beyond the doubles' range), a sign, and
# now and then leading zeros or white space.
random_decimals <- function(n) {
  if (n == 0) return(character())
  digits <- sample.int(25L, n, replace = TRUE)
  pool <- paste0(sample(0:9, sum(digits), replace = TRUE), collapse = "")
  ends <- cumsum(digits)
  body <- substring(pool, ends - digits + 1L, ends)
  point <- stats::runif(n) < 0.7
  at <- floor(stats::runif(n) * (digits + 1))
  body[point] <- paste0(substr(body[point], 1L, at[point]), ".",
                        substring(body[point], at[point] + 1L))
  body[body == "."] <- "0."
  exponent <- stats::runif(n) < 0.3
  e <- sample(-30:30, n, replace = TRUE)
  far <- stats::runif(n) < 0.05
  e[far] <- sample(c(-400:-290, 290:400), sum(far), replace = TRUE)
  body[exponent] <- paste0(body[exponent],
                           sample(c("e", "E"), sum(exponent), TRUE),
                           ifelse(e[exponent] >= 0 & stats::runif(sum(exponent)) < 0.3,
                                  "+", ""), e[exponent])
  sign <- sample(c("", "", "-", "+"), n, replace = TRUE)
  lead <- ifelse(stats::runif(n) < 0.05, "000", "")
  before <- ifelse(stats::runif(n) < 0.03, " ", "")
  after <- ifelse(stats::runif(n) < 0.03, " ", "")
  paste0(before, sign, lead, body, after)
}

# Values of the shapes R's readers take apart, and some they refuse.
typed_pools <- list(
  integer = function(n) {
    x <- as.character(sample.int(2000001L, n, TRUE) - 1000001L)
    x[stats::runif(n) < 0.02] <- pick(c("-2147483647", "2147483647"), 1)
    odd <- stats::runif(n) < 0.1
    x[odd] <- pick(c("007", "+5", " 12", "\t3", "-0", "2147483648",
                     "-2147483648", "99999999999"), sum(odd))
    x
  },
  decimal = function(n) random_decimals(n),
  logical = function(n) {
    pick(c("T", "F", "TRUE", "FALSE", "true", "false", "True", "False"), n)
  },
  special = function(n) {
    pick(c("0x1A", "0X1f", "0x1p3", "0x", "Inf", "-inf", "infinity", "NaN",
           "nan", "NAN", "1i", "1+2i", "-3.5-0.5i", "Infi", "1e", "1e+",
           "1.", ".5", "1d5", "1,5", "1L", " NA", "NA ", "na", "1 ", " 1 "),
         n)
  },
  missingish = function(n) pick(c("", " ", "\t", "NA", "  "), n),
  text = function(n) {
    pick(c("a", "Lyon", "north wing", "2009-04-09T23:48:00", "12:30",
           "Inès Łęcki", "\u65e5\u672c", "n", "i", "e5", "-", "+", "."), n)
  }
)

# A column of `n` values: mostly of one shape, now and then another,
# which may keep it from converting; NA leaves a field out.
random_typed_column <- function(n) {
  main <- pick(names(typed_pools))
  x <- typed_pools[[main]](n)
  mixed <- stats::runif(n) < pick(c(0, 0, 0.05, 0.3))
  if (any(mixed)) {
    x[mixed] <- typed_pools[[pick(names(typed_pools))]](sum(mixed))
  }
  na <- stats::runif(n) < pick(c(0, 0.1, 0.5))
  x[na] <- NA
  x
}

random_typed_dump <- function(tables = sample(1:3, 1L)) {
  names <- sample(c("t", "u", "reading", "site"), tables)
  parts <- lapply(names, function(t) {
    n <- sample(0:40, 1L)
    k <- sample(1:8, 1L)
    columns <- lapply(seq_len(k), function(j) random_typed_column(n))
    names(columns) <- make.unique(sample(
      c("a", "b", "value", "count", "ok", "index", "k_id", "code_id", "x"),
      k, replace = TRUE), sep = "")
    typed_records(t, columns)
  })
  # The tables' records interleaved, as a dump walking several at once.
  records <- unlist(parts)
  dump(records[order(stats::runif(length(records)))])
}
