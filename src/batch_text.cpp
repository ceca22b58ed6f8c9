/*
 * Readies a private copy of XML text for the parser and relates positions in it to the original
 * bytes. Line ends have to be collapsed before references are noted, because collapsing moves
 * bytes and each note holds a pointer into the buffer. The scan for '&' lists doubtful references
 * in ascending order, and the walk over the markup relies on that order to mark those in text or
 * attribute values in one pass. The functions that take spans read the uncollapsed source instead.
 * Nothing is kept between calls.
 */
#include "batch_text.h"

#include "batch_parse.h"
#include "xml_parser.h"

#include <cstring>

namespace quarnex {

namespace {

const char *find_byte(const char *p, const char *end, char c) {
  // `p` must not lie past `end`, since the difference becomes an unsigned length; `p == end` is an
  // empty search and gives nullptr.
  const void *at = std::memchr(p, c, static_cast<std::size_t>(end - p));
  return at ? static_cast<const char *>(at) : nullptr;
}

// Past the first `a`, `b` (and `c`, unless it is 0) at or after p, the
// way the parser finds the end of a comment, character data or a
// processing instruction; nullptr when there is none before `end`.
const char *past(const char *p, const char *end, char a, char b, char c) {
  const std::size_t n = c ? 3 : 2;
  for (;;) {
    p = find_byte(p, end, a);
    if (!p || static_cast<std::size_t>(end - p) < n)
      return nullptr;
    if (p[1] == b && (!c || p[2] == c))
      return p + n;
    // Moves on by one byte, not by the length of the mark, so overlapping starts are tried: in
    // "--->" the first '-' fails on its third byte and the second one matches.
    ++p;
  }
}

bool xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool entity_name_start(unsigned char c) {
  // Bytes from 0x80 up are accepted undecoded, so a name in UTF-8 passes without a check of its
  // code points.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':' || c >= 0x80;
}

bool entity_name_char(unsigned char c) {
  return entity_name_start(c) || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool predefined(const char *name, std::size_t n) {
  const auto is = [name, n](const char *e) {
    // Comparing lengths first keeps a prefix such as "am" from matching "amp" and bounds the
    // memcmp.
    return std::strlen(e) == n && std::memcmp(name, e, n) == 0;
  };
  return is("amp") || is("lt") || is("gt") || is("quot") || is("apos");
}

// The byte at `at` of the spans, or 0 past their end.
char byte_at(const byte_spans &spans, std::size_t at) {
  for (const auto &span : spans) {
    if (at < span.second)
      return span.first[at];
    at -= span.second;
  }
  return '\0';
}

} // namespace

std::size_t normalise_line_ends(char *s, std::size_t n) {
  const char *const end = s + n;
  const char *r = find_byte(s, end, '\r');
  if (!r)
    return n;
  // Everything before the first CR is already in place, so writing starts there. "a\r\nb\rc" (6
  // bytes) becomes "a\nb\nc" and 5 is returned.
  char *w = s + (r - s);
  while (r < end) {
    *w++ = '\n';
    ++r;
    if (r < end && *r == '\n')
      ++r;
    const char *next = find_byte(r, end, '\r');
    const char *stop = next ? next : end;
    const std::size_t run = static_cast<std::size_t>(stop - r);
    // `w` never passes `r`, but the two ranges can overlap, which memcpy would not allow.
    std::memmove(w, r, run);
    w += run;
    r = stop;
  }
  return static_cast<std::size_t>(w - s);
}

void count_line_ends(const byte_spans &spans, std::size_t upto,
                     uint64_t &count, int64_t &last) {
  count = 0;
  last = -1;
  std::size_t at = 0;
  for (const auto &span : spans) {
    if (at >= upto)
      break;
    const std::size_t take = std::min(span.second, upto - at);
    uint64_t feeds = 0;
    int64_t last_feed = -1;
    count_newlines(span.first, take, feeds, last_feed);
    count += feeds;
    if (last_feed >= 0)
      last = static_cast<int64_t>(at) + last_feed;
    const char *const end = span.first + take;
    for (const char *cr = find_byte(span.first, end, '\r'); cr;
         cr = find_byte(cr + 1, end, '\r')) {
      const std::size_t i = at + static_cast<std::size_t>(cr - span.first);
      // Looks past `upto`, and into later spans, for the LF of a CR. With "a\r\n" and `upto` 2 the
      // count is 0, as the pair counts at its LF, which lies outside the limit.
      const char next = cr + 1 < span.first + span.second
                            ? cr[1]
                            : byte_at(spans, i + 1);
      if (next == '\n')
        continue;
      ++count;
      // The line feeds of this span were counted first, so `last` may already be beyond this CR.
      if (static_cast<int64_t>(i) > last)
        last = static_cast<int64_t>(i);
    }
    at += span.second;
  }
}

std::size_t offset_before_normalising(const byte_spans &spans,
                                      std::size_t at) {
  // `emitted` counts bytes of the normalised copy, `source` the bytes of the spans already passed.
  // For "a\r\nb\rc", offset 2 gives 3 (the 'b') and offset 3 gives 4 (the lone CR).
  std::size_t emitted = 0, source = 0;
  for (const auto &span : spans) {
    const char *const s = span.first;
    const std::size_t n = span.second;
    for (std::size_t j = 0; j < n;) {
      const char *cr = find_byte(s + j, s + n, '\r');
      const std::size_t run =
          cr ? static_cast<std::size_t>(cr - (s + j)) : n - j;
      if (emitted + run > at)
        return source + j + (at - emitted);
      emitted += run;
      j += run;
      if (!cr)
        break;
      // A CR LF is read as its LF.
      const char next = j + 1 < n ? s[j + 1] : byte_at(spans, source + j + 1);
      // The CR of a pair emits nothing; its LF opens the next run, even when that run begins in
      // the next span.
      if (next != '\n') {
        if (emitted == at)
          return source + j;
        ++emitted;
      }
      ++j;
    }
    source += n;
  }
  // An offset equal to the copy's length lands on the end of the source.
  return source + (at - emitted);
}

bool note_references(const char *s, std::size_t n,
                     std::vector<reference_note> &notes) {
  const char *const end = s + n;
  const unsigned char *digits = rapidxml::internal::lookup_tables<0>::lookup_digits;
  // Reads at or past `end` give a zero byte, which is no name character, so look-ahead needs no
  // bounds checks of its own.
  const auto at = [end](const char *p) { return p < end ? *p : '\0'; };
  for (const char *p = find_byte(s, end, '&'); p;
       p = find_byte(p + 1, end, '&')) {
    const char *q = p + 1;
    if (at(q) == '#') {
      // The parser reads the digits of both forms as hexadecimal ones and
      // refuses a code past U+10FFFF before it looks for the ';'; without
      // a ';' it fails on its own.
      const bool hex = at(q + 1) == 'x';
      const char *r = q + (hex ? 2 : 1);
      uint32_t code = 0;
      bool decimal = true, beyond = false;
      const char *first = r;
      for (; digits[static_cast<unsigned char>(at(r))] != 0xFF; ++r) {
        const unsigned d = digits[static_cast<unsigned char>(*r)];
        decimal = decimal && d < 10;
        // Accumulation stops at the first excess, so a long row of digits cannot wrap round to an
        // allowed code.
        if (!beyond) {
          const uint64_t next = uint64_t(code) * (hex ? 16 : 10) + d;
          beyond = next > 0x10FFFF;
          code = static_cast<uint32_t>(next);
        }
      }
      // "&#x;" has no digits, "&#1A;" has a hexadecimal digit in a decimal form, and "&#xD800;"
      // names a surrogate: all three are noted.
      if (beyond || (at(r) == ';' &&
                     (r == first || (!hex && !decimal) || !xml_char(code))))
        notes.push_back({p, 0, reference_note::bad_number});
      continue;
    }
    if (!entity_name_start(static_cast<unsigned char>(at(q)))) {
      notes.push_back({p, 0, reference_note::bare});
      continue;
    }
    const char *r = q + 1;
    while (entity_name_char(static_cast<unsigned char>(at(r))))
      ++r;
    if (at(r) != ';') {
      notes.push_back({p, 0, reference_note::bare});
    } else if (!predefined(q, static_cast<std::size_t>(r - q))) {
      // The size covers both '&' and ';', so "&foo;" gives 5. The search resumes just after the
      // '&', so "&a&b;" yields a bare note and then an unexpanded one.
      notes.push_back({p, static_cast<uint32_t>(r + 1 - p),
                       reference_note::unexpanded});
    }
  }
  return !notes.empty();
}

void place_references(char *s, const char *end,
                      std::vector<reference_note> &notes,
                      bool blank_attribute_spaces) {
  std::size_t next = 0; // the first note not placed yet
  const auto place = [&](const char *from, const char *to,
                         reference_note::place where, int depth, int top) {
    // Notes passed over here lie in markup such as comments and keep `elsewhere`. `next` only
    // moves forward, so ranges must be given in ascending order.
    while (next < notes.size() && notes[next].at < from)
      ++next;
    for (; next < notes.size() && notes[next].at < to; ++next) {
      notes[next].where = where;
      notes[next].depth = depth;
      notes[next].top = top;
    }
  };
  // Once every note is placed the walk can end early, unless attribute values further on still
  // need blanking.
  const bool all_placed_ends = !blank_attribute_spaces;
  int depth = 0, top = -1, tops = 0;
  char *p = s;
  // Each step reads what the parser reads at p: white space and text
  // between nodes, or a node; the text ends in a zero byte at `end`, which
  // the parser's reads stop at too.
  while (p < end) {
    if (all_placed_ends && next == notes.size())
      return;
    char *contents = p;
    p = const_cast<char *>(skip_space(p, end));
    if (p == end)
      return;
    if (*p != '<') {
      if (depth == 0)
        return;
      // The parser's text keeps the white space before it.
      char *stop = const_cast<char *>(find_lt(contents, end));
      place(contents, stop, reference_note::text, depth, top);
      p = stop;
      continue;
    }
    if (p[1] == '/') {
      if (depth == 0)
        return;
      // The name is not compared with that of the open element; depth alone follows the nesting.
      p = const_cast<char *>(skip_space(skip_name(p + 2, end), end));
      if (p == end || *p != '>')
        return;
      ++p;
      --depth;
      continue;
    }
    ++p;
    if (*p == '?') {
      p = const_cast<char *>(past(p + 1, end, '?', '>', 0));
      if (!p)
        return;
      continue;
    }
    if (*p == '!') {
      // Each chain stops at its first mismatch, so the zero byte at `end` keeps the look-ahead
      // inside the buffer.
      if (p[1] == '-' && p[2] == '-') {
        p = const_cast<char *>(past(p + 3, end, '-', '-', '>'));
      } else if (p[1] == '[' && p[2] == 'C' && p[3] == 'D' && p[4] == 'A' &&
                 p[5] == 'T' && p[6] == 'A' && p[7] == '[') {
        p = const_cast<char *>(past(p + 8, end, ']', ']', '>'));
        // Character data outside the elements takes a top-level number, while comments and
        // processing instructions take none.
        if (depth == 0)
          ++tops;
      } else if (p[1] == 'D' && p[2] == 'O' && p[3] == 'C' && p[4] == 'T' &&
                 p[5] == 'Y' && p[6] == 'P' && p[7] == 'E' &&
                 xml_space(p[8])) {
        for (p += 9; p < end && *p != '>';) {
          if (*p++ != '[')
            continue;
          // A '>' inside the brackets does not end the declaration, as in "[<!ENTITY x 'y'>]>",
          // where only the last one does.
          for (int brackets = 1; brackets > 0 && p < end; ++p)
            brackets += *p == '[' ? 1 : *p == ']' ? -1 : 0;
        }
        p = p < end ? p + 1 : nullptr;
      } else {
        const char *gt = find_byte(p + 1, end, '>');
        p = gt ? const_cast<char *>(gt) + 1 : nullptr;
      }
      if (!p)
        return;
      continue;
    }
    // An element's start tag.
    char *name_end = const_cast<char *>(skip_name(p, end));
    if (name_end == p)
      return;
    // Attributes are placed before the tag's end is seen, so a top-level element uses the number
    // it is about to receive.
    const int here = depth == 0 ? tops : top;
    p = const_cast<char *>(skip_space(name_end, end));
    while (p < end && xml_attribute_name_char(*p)) {
      p = const_cast<char *>(skip_space(skip_attribute_name(p + 1, end), end));
      if (p == end || *p != '=')
        return;
      p = const_cast<char *>(skip_space(p + 1, end));
      const char quote = p < end ? *p : '\0';
      if (quote != '"' && quote != '\'')
        return;
      char *value = ++p;
      char *close = const_cast<char *>(find_byte(value, end, quote));
      if (!close)
        return;
      place(value, close, reference_note::attribute, depth + 1, here);
      // One byte replaces one byte, so the pointers held by the notes stay valid.
      if (blank_attribute_spaces)
        for (char *c = value; c < close; ++c)
          if (*c == '\t' || *c == '\n')
            *c = ' ';
      p = const_cast<char *>(skip_space(close + 1, end));
    }
    if (p < end && *p == '>') {
      ++p;
      // In "<a/><b>&x;</b>", `a` takes 0 and `b` takes 1, so the note gets depth 1 and top 1.
      if (depth == 0)
        top = tops++;
      ++depth;
    } else if (p + 1 < end && p[0] == '/' && p[1] == '>') {
      p += 2;
      if (depth == 0)
        ++tops;
    } else {
      return;
    }
  }
}

const char *reference_error(reference_note::kind what) {
  // Any kind but `bare` gets the numeric message, `unexpanded` included, so callers must tell that
  // one apart beforehand.
  return what == reference_note::bare
             ? "& that starts no reference"
             : "invalid numeric character entity";
}

} // namespace quarnex
