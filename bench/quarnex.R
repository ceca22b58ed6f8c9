# quarnex's own entry points, called as a user would call them.

# The text is already in memory, as it is for the floors and for xml2.
quarnex_text <- function(text) quarnex::process_xml(text)

# From the file: reading it in pieces is inside the time. `...` is the
# `threads` argument of the routes that set it; quarnex before the
# streaming engine has no such argument.
quarnex_file <- function(path, ...) quarnex::read_xml_tables(path, ...)

quarnex_expand <- function(runs) quarnex::expand_tkey(runs)
