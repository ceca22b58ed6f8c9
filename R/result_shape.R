# What the readers share with R's other readers: column names repaired by
# vctrs' rules, tibbles on request, and the old name of `window_bytes`.

name_repair_rules <- c("minimal", "unique", "universal", "check_unique",
                       "unique_quiet", "universal_quiet")

check_name_repair <- function(name_repair, call) {
  if (is.function(name_repair) || inherits(name_repair, "formula") ||
      (is.character(name_repair) && length(name_repair) == 1 &&
         !is.na(name_repair) && name_repair %in% name_repair_rules)) {
    return(invisible())
  }
  abort(paste('`name_repair` must be "minimal", "unique", "universal",',
              '"check_unique" or a function'), call = call)
}

# A table's column names as `name_repair` makes them. vctrs tells what it
# renamed, as readr's reads do; a read gives several tables, so its message
# names the table.
repair_names <- function(names, table, name_repair, call) {
  withCallingHandlers(
    tryCatch(
      vctrs::vec_as_names(names, repair = name_repair,
                          repair_arg = "name_repair"),
      error = function(e) stop(names_error(e, table, call))
    ),
    rlib_message_name_repair = function(m) {
      text <- sub("^New names:", sprintf("New names in %s:", table_label(table)),
                  conditionMessage(m))
      message(structure(
        class = c("rlib_message_name_repair", "message", "condition"),
        list(message = paste0(text, "\n"), call = NULL)))
      invokeRestart("muffleMessage")
    }
  )
}

table_label <- function(table) {
  if (nzchar(table)) sprintf("table '%s'", table) else
    "table '' (the text under the root)"
}

# vctrs' refusal (names that "check_unique" finds repeated, a function that
# fails or returns the wrong number of names), classed as the package's,
# with vctrs' classes after and its condition as `parent`. Not as an rlang
# error: rlang would word it again from fields it no longer has.
names_error <- function(cause, table, call) {
  structure(
    class = unique(c("quarnex_error_names", "quarnex_error",
                     setdiff(class(cause), c("rlang_error", "error",
                                             "condition")),
                     "error", "condition")),
    list(message = sprintf("%s: %s", table_label(table),
                           conditionMessage(cause)),
         call = call, parent = cause))
}

# Whether `options(quarnex.tibble = TRUE)` asks for tibbles; checked as a
# read starts, so that a missing tibble package fails it before it reads.
want_tibbles <- function(call) {
  want <- getOption("quarnex.tibble")
  if (is.null(want) || identical(want, FALSE)) return(FALSE)
  if (!isTRUE(want)) {
    abort("the option `quarnex.tibble` must be TRUE or FALSE", call = call)
  }
  if (!requireNamespace("tibble", quietly = TRUE)) {
    abort(paste("`options(quarnex.tibble = TRUE)` asks for tibbles, and the",
                "tibble package is not installed: install it with",
                "install.packages(\"tibble\"), or set the option to FALSE"),
          "quarnex_error_package", call)
  }
  TRUE
}

# A tibble is a data frame of compact row names and tibble's classes, which
# the engine's frames have but for the classes: setting them copies no
# column, where tibble's constructors check what is known to hold.
as_tibble_frame <- function(frame) {
  class(frame) <- c("tbl_df", "tbl", "data.frame")
  frame
}

# The tables as the caller asked for them: their columns' names repaired
# and, under the option, as tibbles. The list's names, the tables' names in
# the dump, stay as they are.
shape_tables <- function(tables, name_repair, tibbles, call) {
  if (!identical(name_repair, "minimal")) {
    for (i in seq_along(tables)) {
      names(tables[[i]]) <- repair_names(names(tables[[i]]), names(tables)[i],
                                         name_repair, call)
    }
  }
  if (tibbles) {
    for (i in seq_along(tables)) tables[[i]] <- as_tibble_frame(tables[[i]])
  }
  tables
}

# `chunk_size` was the name of `window_bytes`; in readr's chunked readers
# it counts rows, which `chunk_rows` does here.
renamed_chunk_size <- function(chunk_size, window_given, call, rows = FALSE) {
  if (window_given) {
    abort(paste("`chunk_size` is the old name of `window_bytes`: give",
                "`window_bytes` alone"), call = call)
  }
  warning(structure(
    class = c("quarnex_warning_deprecated", "quarnex_warning", "warning",
              "condition"),
    list(message = paste0(
      "`chunk_size` is deprecated: use `window_bytes`, the number of bytes ",
      "read at a time",
      if (rows) {
        paste0("; `chunk_rows` is the number of rows in each chunk (readr's ",
               "`chunk_size` counts rows)")
      }), call = call)))
  chunk_size
}
