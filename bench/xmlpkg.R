# The XML package's xmlToDataFrame(), once per table, on the nodes of that
# table's records.
#
# It returns a character column per field name, in order of first
# appearance, with NA where a record lacks the field; so afterwards the NAs
# become "" (or 0), the "_id" columns are read as atoi() reads them, "index"
# is renamed, and the row names are made compact. It stops on a record that
# repeats a field, which the generated dumps never do. All of this
# post-processing is inside the time.
xmlpkg_tables <- function(text) {
  doc <- XML::xmlParse(text, asText = TRUE)
  on.exit(XML::free(doc))
  record_table <- names(XML::xmlChildren(XML::xmlRoot(doc)))
  tables <- unique(record_table)
  frames <- lapply(tables, function(table) {
    nodes <- XML::getNodeSet(doc, paste0("/*/", table))
    # Its warnings come from comparing names of records of unequal length.
    frame <- suppressWarnings(
      XML::xmlToDataFrame(nodes = nodes, stringsAsFactors = FALSE))
    columns <- lapply(names(frame), function(column) {
      value <- frame[[column]]
      if (endsWith(column, "_id")) return(as_c_int(value))
      value[is.na(value)] <- ""
      value
    })
    as_frame(columns, names(frame), length(nodes))
  })
  names(frames) <- tables
  frames
}
