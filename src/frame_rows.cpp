#include "quarnex.h"
#include "r_frame.h"
#include "r_objects.h"
#include "r_unwind.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarnex {

namespace {

// Copying a string into a column touches its header (R counts references
// to it), which for a column of many values is seldom in the cache: it is
// asked for some cells ahead, as the fill of a table does.
void copy_strings(SEXP out, R_xlen_t at, SEXP from, R_xlen_t first,
                  R_xlen_t n) {
  const SEXP *in = STRING_PTR_RO(from) + first;
  constexpr R_xlen_t ahead = 16;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n)
      __builtin_prefetch(in[i + ahead]);
    SET_STRING_ELT(out, at + i, in[i]);
  }
}

void copy_values(SEXP out, R_xlen_t at, SEXP from, R_xlen_t first,
                 R_xlen_t n) {
  switch (TYPEOF(out)) {
  case LGLSXP:
    std::memcpy(LOGICAL(out) + at, LOGICAL_RO(from) + first, n * sizeof(int));
    break;
  case INTSXP:
    std::memcpy(INTEGER(out) + at, INTEGER_RO(from) + first, n * sizeof(int));
    break;
  case REALSXP:
    std::memcpy(REAL(out) + at, REAL_RO(from) + first, n * sizeof(double));
    break;
  case CPLXSXP:
    std::memcpy(COMPLEX(out) + at, COMPLEX_RO(from) + first,
                n * sizeof(Rcomplex));
    break;
  case RAWSXP:
    std::memcpy(RAW(out) + at, RAW_RO(from) + first, n);
    break;
  case STRSXP:
    copy_strings(out, at, from, first, n);
    break;
  case VECSXP:
    for (R_xlen_t i = 0; i < n; ++i)
      SET_VECTOR_ELT(out, at + i, VECTOR_ELT(from, first + i));
    break;
  default:
    throw std::logic_error("a chunk's column of R type " +
                           std::string(Rf_type2char(TYPEOF(out))) +
                           " cannot be cut");
  }
}

struct piece_rows {
  SEXP frame;
  R_xlen_t first; // from 0
  R_xlen_t n;
};

// A factor's codes over the pieces, its levels those of the values in
// order of first appearance: binding the chunks of a table then gives the
// levels of the whole table in that order. Levels of different pieces are
// the same level where they are the same R string: all of a read's strings
// are made in one encoding.
void cut_factor(SEXP out, R_xlen_t j, const std::vector<piece_rows> &pieces,
                std::vector<int> &code_of, std::vector<SEXP> &levels,
                std::unordered_map<SEXP, int> &by_level) {
  levels.clear();
  by_level.clear();
  int *codes = INTEGER(out);
  R_xlen_t at = 0;
  for (const piece_rows &piece : pieces) {
    SEXP column = VECTOR_ELT(piece.frame, j);
    SEXP piece_levels = Rf_getAttrib(column, R_LevelsSymbol);
    const R_xlen_t n_levels =
        TYPEOF(piece_levels) == STRSXP ? XLENGTH(piece_levels) : 0;
    code_of.assign(static_cast<std::size_t>(n_levels), 0);
    const int *in = INTEGER_RO(column) + piece.first;
    for (R_xlen_t i = 0; i < piece.n; ++i) {
      const int code = in[i];
      if (code == NA_INTEGER || code < 1 || code > n_levels) {
        codes[at + i] = NA_INTEGER;
        continue;
      }
      int &mapped = code_of[static_cast<std::size_t>(code - 1)];
      if (!mapped) {
        SEXP level = STRING_ELT(piece_levels, code - 1);
        if (pieces.size() == 1) {
          levels.push_back(level);
          mapped = static_cast<int>(levels.size());
        } else {
          auto found = by_level.emplace(level, 0);
          if (found.second) {
            levels.push_back(level);
            found.first->second = static_cast<int>(levels.size());
          }
          mapped = found.first->second;
        }
      }
      codes[at + i] = mapped;
    }
    at += piece.n;
  }
}

// Every piece has the first's columns, each of the same R type.
void check_pieces(const std::vector<piece_rows> &pieces) {
  SEXP first = pieces.front().frame;
  const R_xlen_t n_columns = XLENGTH(first);
  for (const piece_rows &piece : pieces) {
    if (TYPEOF(piece.frame) != VECSXP || XLENGTH(piece.frame) != n_columns)
      throw std::logic_error("the pieces of a chunk have different columns");
    for (R_xlen_t j = 0; j < n_columns; ++j) {
      SEXP column = VECTOR_ELT(piece.frame, j);
      if (TYPEOF(column) != TYPEOF(VECTOR_ELT(first, j)) ||
          Rf_isFactor(column) != Rf_isFactor(VECTOR_ELT(first, j)))
        throw std::logic_error("column " + std::to_string(j + 1) +
                               " of a chunk's pieces differs in type");
      if (piece.first < 0 || piece.n < 0 ||
          piece.first + piece.n > XLENGTH(column))
        throw std::logic_error("a chunk's rows lie outside its piece");
    }
  }
}

} // namespace

SEXP frame_rows(SEXP frames, SEXP from, SEXP to) {
  if (TYPEOF(frames) != VECSXP || TYPEOF(from) != INTSXP ||
      TYPEOF(to) != INTSXP || XLENGTH(frames) == 0 ||
      XLENGTH(from) != XLENGTH(frames) || XLENGTH(to) != XLENGTH(frames))
    throw std::invalid_argument("frame_rows() takes a list of frames and "
                                "integer vectors of their first and last rows");
  std::vector<piece_rows> pieces;
  R_xlen_t rows = 0;
  for (R_xlen_t k = 0; k < XLENGTH(frames); ++k) {
    const int a = INTEGER(from)[k];
    const int b = INTEGER(to)[k];
    if (a == NA_INTEGER || b == NA_INTEGER || a < 1 || b < a - 1)
      throw std::invalid_argument("a chunk's rows must run forward from row 1");
    pieces.push_back({VECTOR_ELT(frames, k), a - 1, R_xlen_t(b) - a + 1});
    rows += pieces.back().n;
  }
  check_pieces(pieces);
  if (rows > INT_MAX)
    throw std::length_error("a chunk of more rows than R's data frames hold");
  SEXP first = pieces.front().frame;
  const R_xlen_t n_columns = XLENGTH(first);
  // One frame handed over whole keeps its columns; only its factors are
  // made again, with their own levels.
  bool whole = pieces.size() == 1 && pieces[0].first == 0;
  bool any_factor = false;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    SEXP column = VECTOR_ELT(first, j);
    whole = whole && pieces[0].n == XLENGTH(column);
    any_factor = any_factor || Rf_isFactor(column);
  }
  if (whole && !any_factor)
    return first;

  std::vector<int> code_of;
  std::vector<SEXP> levels;
  std::unordered_map<SEXP, int> by_level;
  return r_unwind_protect([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_columns));
    for (R_xlen_t j = 0; j < n_columns; ++j) {
      SEXP model = VECTOR_ELT(first, j);
      const bool factor = Rf_isFactor(model);
      if (whole && !factor) {
        SET_VECTOR_ELT(out, j, model);
        continue;
      }
      SEXP column = Rf_allocVector(TYPEOF(model), rows);
      SET_VECTOR_ELT(out, j, column);
      Rf_copyMostAttrib(model, column);
      if (factor) {
        cut_factor(column, j, pieces, code_of, levels, by_level);
        SEXP kept = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(levels.size()));
        // Stored before it is filled, so that it is protected meanwhile.
        Rf_setAttrib(column, R_LevelsSymbol, kept);
        for (std::size_t l = 0; l < levels.size(); ++l)
          SET_STRING_ELT(kept, static_cast<R_xlen_t>(l), levels[l]);
        continue;
      }
      R_xlen_t at = 0;
      for (const piece_rows &piece : pieces) {
        copy_values(column, at, VECTOR_ELT(piece.frame, j), piece.first,
                    piece.n);
        at += piece.n;
      }
    }
    Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(first, R_NamesSymbol));
    Rf_setAttrib(out, R_ClassSymbol, Rf_getAttrib(first, R_ClassSymbol));
    set_compact_row_names(out, static_cast<int>(rows));
    UNPROTECT(1);
    return out;
  });
}

} // namespace quarnex
