#ifndef QUARNEX_QUARNEX_H
#define QUARNEX_QUARNEX_H

#include <Rcpp.h>

#include <cstddef>
#include <string>

namespace quarnex {

// `options`: NULL, or the typed columns' settings that read_xml_dump's
// options also take (types, numbers, convert, type_error), `attributes`,
// `n_max` and `col_select`; a key the reads do not know is refused. With
// `report`, the result is the named list of the tables, what the read could
// not put in a cell ("unread") and the cells that did not fit their types
// ("problems"); without, the tables alone.
Rcpp::List process_xml(Rcpp::CharacterVector x, SEXP options, bool report);
// A dump read in windows: `read()` returns the next raw vector, empty at
// the end; `on_error(what, offset)` raises the error for a zero byte or a
// byte its encoding does not allow. `options` is a named list: threads,
// tables, na, listing, the file's fields (read and on_error again,
// encoding, start: bytes taken off the front, path, size, window, name),
// progress, a function(bytes, making) or NULL, attributes, those of typed
// columns and of reads in parts or of several files. The result is the
// named list of the tables or the listing, and of the reports as above.
Rcpp::List read_xml_dump(SEXP read, SEXP on_error, SEXP options);
// An NA length is R's own error for a negative vector length, as the
// published frame has it, or with `refuse_na` an error naming its row.
Rcpp::DataFrame expand_tkey(Rcpp::DataFrame x, bool refuse_na = false);

// The first `bytes` bytes of a file (all of a shorter one) as a raw vector,
// or R's NULL where it cannot be opened or read, for R to say why.
Rcpp::RObject file_head(const std::string &path, int bytes);
// The encoding an XML declaration at the start of `head` names: the value
// of its first `encoding` pseudo-attribute before the first '>', in the
// bytes before any zero byte, as a string; or R's NULL.
Rcpp::RObject declared_encoding(const unsigned char *head, std::size_t n);

// The rows `from[k]` to `to[k]` (counted from 1) of each frame in `frames`,
// one after the other, as one data frame of the first frame's columns and
// names: the chunk of a read in parts that the frames of its parts give.
// Its factors have the levels of its own values in order of first
// appearance. One frame taken whole is given back with its columns, its
// factors alone made again.
SEXP frame_rows(SEXP frames, SEXP from, SEXP to);

// The kinds of what a read could not put in a cell, by name, in the order
// its reports list them.
SEXP unread_kinds_names();

} // namespace quarnex

#endif
