# The engine's stages that worker threads run, in src/: they compile with
# no R or Rcpp header, and the core's tests and fuzz target link them alone.
CORE_SOURCES := batch_parse batch_text catalogue column_types platform \
  string_pool text_feed threads type_settling typed_fill value_kinds
