#ifndef QUARNEX_TYPE_SETTLING_H
#define QUARNEX_TYPE_SETTLING_H

#include "catalogue.h"
#include "column_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quarnex {

// The guessed types of a whole dump, settled by a first pass that keeps no
// cells, so that a read in parts gives every part's columns the types that
// one read of the whole dump gives them. The pass combines the kinds of
// every value of a column as the full read combines those of its batches;
// the values only R can type are kept, distinct, until R is asked what
// type.convert() makes of them, which any of their subsets tells as well:
// type.convert() takes a type only where every value reads as it.
class guess_settler {
public:
  // `r_type(values)` is r_double, r_complex or r_text: what type.convert()
  // makes of the values together. It runs on the calling thread.
  using r_typer =
      std::function<settled_type(const std::vector<std::string> &values)>;
  explicit guess_settler(r_typer r_type) : r_type_(std::move(r_type)) {}

  // A batch, once the catalogue has merged it.
  void add(const batch_records &batch, const table_catalogue &catalogue);
  // What each column of each table of the catalogue was settled as, by
  // table and column; `none` for the columns not guessed.
  std::vector<std::vector<settled_type>>
  settled(const table_catalogue &catalogue, const type_spec &spec);

  // What settled() settled from, by table and column, once it has run: a
  // listing of each of several files hands these over, so that the
  // listings can be combined as one pass over all the files would have
  // combined them. Shorter than the catalogue's columns where a column had
  // no values to read.
  const std::vector<std::vector<uint16_t>> &all_kinds() const { return all_; }
  const std::vector<std::vector<uint16_t>> &any_kinds() const { return any_; }
  const std::vector<std::vector<settled_type>> &by_r() const { return by_r_; }

private:
  void ask_r();

  r_typer r_type_;
  // By table and column: the kinds combined, and what R made of the values
  // asked about so far.
  std::vector<std::vector<uint16_t>> all_, any_;
  std::vector<std::vector<settled_type>> by_r_;
  // The values held for R, by table << 32 | column.
  std::unordered_map<uint64_t, std::unordered_set<std::string>> held_;
  std::size_t held_bytes_ = 0;
};

// The type of a guessed column whose values' read bits, combined with AND,
// are `all`, whose ask bits, combined with OR, are `any`, and of whose
// values R was asked made `by_r`.
settled_type settle_guess(uint16_t all, uint16_t any, settled_type by_r);

} // namespace quarnex

#endif
