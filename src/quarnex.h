#ifndef QUARNEX_QUARNEX_H
#define QUARNEX_QUARNEX_H

#include <Rcpp.h>

#include <cstdint>
#include <string>

Rcpp::List process_xml(Rcpp::CharacterVector x);
Rcpp::DataFrame expand_tkey(Rcpp::DataFrame x);

bool column_is_id(std::string name);

#endif
