# quarnex's own entry points, called as a user would call them.

# The text is already in memory, as it is for the floors and for xml2.
quarnex_text <- function(text) quarnex::process_xml(text)

# From the file: reading it in pieces is inside the time. `...` holds the
# arguments of the routes that set some (`threads`, `tables`, `progress`);
# quarnex before the streaming engine has none of them.
quarnex_file <- function(path, ...) quarnex::read_xml_tables(path, ...)

# The tables of the file, their rows and columns, without their cells.
quarnex_list <- function(path) quarnex::list_xml_tables(path)

quarnex_expand <- function(runs) quarnex::expand_tkey(runs)

# The character read, then every character column through type.convert(),
# as a user converts a read's columns afterwards.
quarnex_convert <- function(path, ...) {
  lapply(quarnex::read_xml_tables(path, ...), function(t) {
    t[] <- lapply(t, function(x) {
      if (is.character(x)) utils::type.convert(x, as.is = TRUE) else x
    })
    t
  })
}

# The same with readr's type_convert(), which guesses by readr's rules and
# tells what it guessed (kept quiet here).
quarnex_readr <- function(path, ...) {
  lapply(quarnex::read_xml_tables(path, ...), function(t) {
    suppressMessages(readr::type_convert(t))
  })
}
