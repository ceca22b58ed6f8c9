#ifndef QUARNEX_QUARNEX_H
#define QUARNEX_QUARNEX_H

#include <Rcpp.h>

// `options`: NULL, or the typed columns' settings that read_xml_dump's
// options also take (types, numbers, convert, type_error).
Rcpp::List process_xml(Rcpp::CharacterVector x, SEXP options);
// A dump read in windows: `read()` returns the next raw vector, empty at
// the end; `on_error(what, offset)` raises the error for a zero byte or a
// byte its encoding does not allow. `options` is a named list: threads,
// tables, na, listing, encoding, start (bytes taken off the front),
// progress, a function(bytes, making) or NULL, and those of typed columns.
Rcpp::List read_xml_dump(SEXP read, SEXP on_error, SEXP options);
Rcpp::DataFrame expand_tkey(Rcpp::DataFrame x);

#endif
