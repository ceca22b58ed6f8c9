# Flattens the bundled sample dump and expands a small key table.
library(quarnex)

path <- system.file("extdata", "sample.xml", package = "quarnex")
cat("Tables in", basename(path), "\n\n")
tables <- read_xml_tables(path)
for (name in names(tables)) {
  cat("$", name, "\n", sep = "")
  print(tables[[name]])
  cat("\n")
}

runs <- data.frame(
  key_id = c(10L, 11L, 12L),
  phase_id = c(4L, 4L, 3L),
  period_offset = c(0L, 5L, 24L),
  length = c(3L, 0L, 2L)
)
cat("Key table\n")
print(runs)
cat("\nExpanded, one row per period\n")
print(expand_tkey(runs))
