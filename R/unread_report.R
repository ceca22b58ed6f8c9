# What a read could not put in a cell, as the engine reports it: a data
# frame of the kinds met (kind), how many of each (count), where the first
# was (place) and what it was (detail). It becomes one warning per call,
# raised once the result is made; the report goes with the condition as
# its element `unread`.
warn_unread <- function(unread, call) {
  if (is.null(unread)) return(invisible())
  lines <- vapply(seq_len(nrow(unread)), function(i) {
    unread_line(unread$kind[i], unread$count[i], unread$place[i],
                unread$detail[i])
  }, "")
  warning(structure(
    class = c("quarnex_warning_unread", "quarnex_warning", "warning",
              "condition"),
    list(message = paste0("the dump holds what the read could not put in ",
                          "its cells:\n", paste0("* ", lines, collapse = "\n")),
         call = call, unread = unread)
  ))
}

unread_line <- function(kind, count, place, detail) {
  n <- format(count, big.mark = ",", scientific = FALSE, trim = TRUE)
  many <- count != 1
  first <- function(with_detail) {
    at <- c(if (nzchar(place)) place, if (with_detail && nzchar(detail)) detail)
    sprintf("(%s: %s)", if (many) "the first" else "at",
            paste(at, collapse = ": "))
  }
  switch(kind,
    id = sprintf(paste(
      "%s `_id` %s that atoi() does not read whole, which %s the number it",
      "reads %s; `types = list(.id = \"character\")` keeps their text"),
      n, if (many) "cells" else "cell", if (many) "hold" else "holds",
      first(TRUE)),
    nested = sprintf(
      "%s %s with elements inside, whose text is not read %s",
      n, if (many) "cells" else "cell", first(FALSE)),
    overwritten = sprintf(paste(
      "%s %s given again in a record, which kept the later value %s"),
      n, if (many) "cells" else "cell", first(FALSE)),
    after_root = sprintf(
      "%s %s after the root element, not read %s",
      n, if (many) "elements" else "element", first(TRUE)),
    unexpanded = sprintf(paste(
      "%s %s to entities the reader does not expand, kept as written %s"),
      n, if (many) "references" else "reference", first(TRUE)),
    attributes = sprintf(paste(
      "%s %s of records, not read %s; `attributes = TRUE` reads them as",
      "cells"),
      n, if (many) "attributes" else "attribute", first(TRUE))
  )
}

# The reports of files read one after the other, as the read of all of them
# gives one: each kind's count summed, and its first place the first file's
# that has one. The kinds keep the order the engine lists them in.
join_unread <- function(reports) {
  reports <- Filter(Negate(is.null), reports)
  if (length(reports) < 2L) return(if (length(reports)) reports[[1]])
  all <- do.call(rbind, reports)
  kinds <- .Call(quarnex_unread_kinds)
  kinds <- kinds[kinds %in% all$kind]
  first <- match(kinds, all$kind)
  structure(list(
    kind = kinds,
    count = vapply(kinds, function(k) sum(all$count[all$kind == k]), 0,
                   USE.NAMES = FALSE),
    place = all$place[first], detail = all$detail[first]
  ), class = "data.frame", row.names = c(NA_integer_, -length(kinds)))
}
