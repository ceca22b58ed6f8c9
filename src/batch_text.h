#ifndef QUARNEX_BATCH_TEXT_H
#define QUARNEX_BATCH_TEXT_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarnex {

// What a batch's private copy of the text goes through before the parser
// reads it, and what the batch learns of its bytes on the way: XML's line
// ends, the references that XML does not allow or that the parser leaves
// as they are written, and the white space of attribute values. None of
// it touches R.

using byte_spans = std::vector<std::pair<const char *, std::size_t>>;

// CR LF and a lone CR become LF in [s, s + n), as XML reads a text before
// it parses it; returns the bytes left.
std::size_t normalise_line_ends(char *s, std::size_t n);

// The line ends in the first `upto` bytes of `spans`, a CR LF counted once
// (at its LF) and a lone CR as one: how many, and the offset of the last
// (-1: none).
void count_line_ends(const byte_spans &spans, std::size_t upto,
                     uint64_t &count, int64_t &last);

// The offset in `spans` of the byte at `at` in their copy with its line
// ends normalised.
std::size_t offset_before_normalising(const byte_spans &spans, std::size_t at);

// An '&' the parser must not pass over unseen: a numeric reference to a
// code point XML does not allow, an '&' that starts no reference, or a
// reference to an entity the reader does not expand. Where it stands in
// the markup decides what it is: in text and attribute values it is a
// reference; in comments, character data and the like, plain text.
struct reference_note {
  enum kind : uint8_t { bad_number, bare, unexpanded };
  enum place : uint8_t { elsewhere, text, attribute };
  const char *at;
  uint32_t size; // of the reference, up to its ';' (for `unexpanded`)
  kind what;
  place where = elsewhere;
  // The elements open around it, and which of the text's top-level nodes
  // holds it (the first is the root); for an attribute, those of its
  // element, the element included.
  int32_t depth = 0;
  int32_t top = -1;
};

// Notes every '&' of [s, s + n) that needs a closer look, in order; false
// when there is none.
bool note_references(const char *s, std::size_t n,
                     std::vector<reference_note> &notes);

// Reads [s, end), which ends in a zero byte, by the parser's grammar, and
// tells each note where it stands. With `blank_attribute_spaces`, every
// tab and line feed written in an attribute value becomes a space, as XML
// normalises attribute values (references to them stay what they are).
// Stops quietly where the grammar breaks, as the parser then fails there.
void place_references(char *s, const char *end,
                      std::vector<reference_note> &notes,
                      bool blank_attribute_spaces);

// The message of a note that makes the text malformed.
const char *reference_error(reference_note::kind what);

} // namespace quarnex

#endif
