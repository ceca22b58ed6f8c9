#ifndef QUARNEX_XML_PARSER_H
#define QUARNEX_XML_PARSER_H

// Every source that parses includes rapidxml through this header. The pool
// is a class template, so every translation unit must see the same block
// size, or there would be two different definitions of one class.
//
// Batches of records are parsed into a document whose pool blocks are kept
// and handed back batch after batch (batch_parse.cpp), so a block is
// faulted in once per thread and then stays warm. A batch of the usual size
// needs about one block.
#define RAPIDXML_DYNAMIC_POOL_SIZE (4 * 1024 * 1024)
#include <rapidxml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarnex {

using xml_document = rapidxml::xml_document<char>;
using xml_node = rapidxml::xml_node<char>;

// The parse flags the documents are read with: a closing tag must name the
// element it closes. Every name and value is read by its size, and an
// element's text from its children, so the parser writes no terminating
// zeros and gives elements no value of their own.
constexpr int parse_flags = rapidxml::parse_validate_closing_tags |
                            rapidxml::parse_no_string_terminators |
                            rapidxml::parse_no_element_values;

// rapidxml descends recursively, one set of stack frames per level of
// elements, so a hostile document could exhaust the C stack and take R down
// with it. Each level costs a few hundred bytes at most; this keeps the worst
// case near a megabyte while leaving room for any real table dump.
#define QUARNEX_MAX_DEPTH 5000
#define QUARNEX_STRINGIFY(x) #x
#define QUARNEX_TO_STRING(x) QUARNEX_STRINGIFY(x)
constexpr int max_depth = QUARNEX_MAX_DEPTH;
constexpr const char *too_deep_message =
    "document is nested too deeply: more than " QUARNEX_TO_STRING(
        QUARNEX_MAX_DEPTH) " levels of elements";

// The parser's own character classes, so that the structural scan reads
// every tag exactly as the parser does.
inline bool xml_space(char c) {
  return rapidxml::internal::lookup_tables<
             0>::lookup_whitespace[static_cast<unsigned char>(c)] != 0;
}
inline bool xml_name_char(char c) {
  return rapidxml::internal::lookup_tables<
             0>::lookup_node_name[static_cast<unsigned char>(c)] != 0;
}
inline bool xml_attribute_name_char(char c) {
  return rapidxml::internal::lookup_tables<
             0>::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
}

// The first byte at or after p that is not a name character, or end. Names
// are short: a plain loop over the table beats any wider comparison here.
inline const char *skip_name(const char *p, const char *end) {
  while (p < end && xml_name_char(*p))
    ++p;
  return p;
}

inline const char *skip_attribute_name(const char *p, const char *end) {
  while (p < end && xml_attribute_name_char(*p))
    ++p;
  return p;
}

inline const char *skip_space(const char *p, const char *end) {
  while (p < end && xml_space(*p))
    ++p;
  return p;
}

// The first '<' at or after p, or end. The text between two tags is mostly
// a few bytes: words of eight are searched here first, which costs less
// than a call of memchr does.
inline const char *find_lt(const char *p, const char *end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  for (int k = 0; k < 4 && end - p >= 8; ++k, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    const uint64_t x = word ^ (ones * static_cast<unsigned char>('<'));
    // The lowest byte flagged is the first '<': a borrow flags only bytes
    // above a true one.
    const uint64_t found = (x - ones) & ~x & highs;
    if (found)
      return p + (__builtin_ctzll(found) >> 3);
  }
#endif
  const void *at = std::memchr(p, '<', static_cast<std::size_t>(end - p));
  return at ? static_cast<const char *>(at) : end;
}

} // namespace quarnex

#endif
