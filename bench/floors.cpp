// Lower bounds for the two jobs: the least work that any flattening or
// expansion built on the same parser and the same R API must do. They are
// compiled with Rcpp::sourceCpp() (floors.R) under the package's own
// settings: C++17, R's default optimisation, NDEBUG, the same rapidxml
// header. None of them checks its input; each assumes what the generated
// inputs guarantee.

// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include <rapidxml.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using xml_node = rapidxml::xml_node<char>;

// The pieces of `x` joined into one writable, terminated buffer: rapidxml
// parses in place, so the text must be copied out of R's read-only strings
// whatever else is done.
std::unique_ptr<char[]> copy_text(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  std::size_t size = 0;
  for (R_xlen_t i = 0; i < n; ++i)
    size += static_cast<std::size_t>(LENGTH(STRING_ELT(x, i)));
  std::unique_ptr<char[]> text(new char[size + 1]);
  char *out = text.get();
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP piece = STRING_ELT(x, i);
    const std::size_t len = static_cast<std::size_t>(LENGTH(piece));
    std::memcpy(out, CHAR(piece), len);
    out += len;
  }
  *out = '\0';
  return text;
}

bool ends_in_id(const xml_node *field) {
  const std::size_t n = field->name_size();
  return n >= 3 && std::memcmp(field->name() + n - 3, "_id", 3) == 0;
}

} // namespace

// (a) Copy and parse: what any rapidxml-based flattening does, however it
// assembles the tables. Returns whether the document has a root element, so
// that the tree is at least looked at.
// [[Rcpp::export]]
bool floor_parse(Rcpp::CharacterVector x) {
  std::unique_ptr<char[]> text = copy_text(x);
  auto doc = std::make_unique<rapidxml::xml_document<char>>();
  doc->parse<0>(text.get());
  return doc->first_node() != nullptr;
}

// (b) Copy, parse, and make every cell an R value: one R string per text
// cell, one atoi() per id cell. A first walk counts the cells of each kind
// so that the values go into vectors allocated once at their final size,
// text cells in one character vector and id cells in one integer vector, in
// document order. What it leaves out is the assembly itself: finding each
// cell's table and column, and the rows a record does not fill.
// [[Rcpp::export]]
Rcpp::List floor_cells(Rcpp::CharacterVector x) {
  std::unique_ptr<char[]> text = copy_text(x);
  auto doc = std::make_unique<rapidxml::xml_document<char>>();
  doc->parse<0>(text.get());
  const xml_node *root = doc->first_node();

  R_xlen_t n_text = 0, n_id = 0;
  if (root)
    for (const xml_node *record = root->first_node(); record;
         record = record->next_sibling())
      for (const xml_node *field = record->first_node(); field;
           field = field->next_sibling())
        ++(ends_in_id(field) ? n_id : n_text);

  Rcpp::CharacterVector strings(Rf_allocVector(STRSXP, n_text));
  Rcpp::IntegerVector ids(Rf_allocVector(INTSXP, n_id));
  SEXP s = strings;
  int *id = INTEGER(ids);
  R_xlen_t i = 0;
  if (root)
    for (const xml_node *record = root->first_node(); record;
         record = record->next_sibling())
      for (const xml_node *field = record->first_node(); field;
           field = field->next_sibling()) {
        if (ends_in_id(field)) {
          *id++ = std::atoi(field->value());
          continue;
        }
        SET_STRING_ELT(s, i++,
                       Rf_mkCharLenCE(field->value(),
                                      static_cast<int>(field->value_size()),
                                      CE_NATIVE));
      }
  return Rcpp::List::create(Rcpp::Named("text") = strings,
                            Rcpp::Named("id") = ids);
}

// The expansion floor: three integer vectors allocated at the final size
// and filled by one plain loop, put together as a data frame by hand. Like
// expand_tkey() it gives NA periods for an NA offset; unlike it, it checks
// nothing (lengths are taken as non-negative and their sum as in range).
// [[Rcpp::export]]
SEXP floor_expand(Rcpp::DataFrame runs) {
  const Rcpp::IntegerVector key = runs["key_id"];
  const Rcpp::IntegerVector phase = runs["phase_id"];
  const Rcpp::IntegerVector offset = runs["period_offset"];
  const Rcpp::IntegerVector length = runs["length"];
  const R_xlen_t n_runs = key.size();
  const int *len = length.begin();

  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n_runs; ++i)
    total += len[i];

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP k = Rf_allocVector(INTSXP, total);
  SET_VECTOR_ELT(out, 0, k);
  SEXP ph = Rf_allocVector(INTSXP, total);
  SET_VECTOR_ELT(out, 1, ph);
  SEXP pe = Rf_allocVector(INTSXP, total);
  SET_VECTOR_ELT(out, 2, pe);

  int *pk = INTEGER(k), *pph = INTEGER(ph), *ppe = INTEGER(pe);
  const int *key_in = key.begin(), *phase_in = phase.begin(),
            *offset_in = offset.begin();
  R_xlen_t o = 0;
  for (R_xlen_t i = 0; i < n_runs; ++i) {
    const int n = len[i], from = offset_in[i];
    for (int p = 0; p < n; ++p) {
      pk[o + p] = key_in[i];
      pph[o + p] = phase_in[i];
    }
    if (from == NA_INTEGER)
      for (int p = 0; p < n; ++p)
        ppe[o + p] = NA_INTEGER;
    else
      for (int p = 0; p < n; ++p)
        ppe[o + p] = from + 1 + p;
    o += n;
  }

  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("key"));
  SET_STRING_ELT(names, 1, Rf_mkChar("phase_id"));
  SET_STRING_ELT(names, 2, Rf_mkChar("period_id"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -static_cast<int>(total);
  Rf_setAttrib(out, R_RowNamesSymbol, row_names);
  SEXP class_name = PROTECT(Rf_mkString("data.frame"));
  Rf_setAttrib(out, R_ClassSymbol, class_name);
  UNPROTECT(4);
  return out;
}
