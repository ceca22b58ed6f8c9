#ifndef QUARNEX_QUARNEX_H
#define QUARNEX_QUARNEX_H

#include <Rcpp.h>

Rcpp::List process_xml(Rcpp::CharacterVector x);
// A dump read in windows: `read()` returns the next raw vector, empty at
// the end; `on_zero_byte(offset)` raises the error for a zero byte.
Rcpp::List read_xml_dump(SEXP read, SEXP on_zero_byte, SEXP threads);
Rcpp::DataFrame expand_tkey(Rcpp::DataFrame x);

#endif
