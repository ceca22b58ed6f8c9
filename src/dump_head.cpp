/*
 * Reads the opening bytes of a file into a raw vector, and finds the encoding that an XML
 * declaration at the start of a byte buffer names. Both give R's NULL when they have no answer.
 * The search compares bytes and does not run the XML parser.
 */
#include "platform.h"
#include "quarnex.h"
#include "r_unwind.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quarnex {

Rcpp::RObject file_head(const std::string &path, int bytes) {
  std::FILE *file = open_to_read(path);
  if (!file)
    return R_NilValue;
  // A count of zero or less gives an empty raw vector, not NULL.
  std::vector<unsigned char> head(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
  const std::size_t n = std::fread(head.data(), 1, head.size(), file);
  // A file shorter than asked is no failure, so the error flag decides, read before fclose() ends
  // the stream.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed)
    return R_NilValue;
  Rcpp::RawVector out(static_cast<R_xlen_t>(n));
  if (n > 0)
    std::memcpy(out.begin(), head.data(), n);
  return out;
}

namespace {

bool xml_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool quote_mark(unsigned char c) { return c == '"' || c == '\''; }

} // namespace

Rcpp::RObject declared_encoding(const unsigned char *b, std::size_t n) {
  // Only the bytes before the first zero count: '<' followed by a zero byte leaves n at 1, which
  // gives NULL.
  const void *zero = std::memchr(b, 0, n);
  if (zero)
    n = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - b);
  if (n < 6 || std::memcmp(b, "<?xml", 5) != 0 || !xml_blank(b[5]))
    return R_NilValue;
  const void *close = std::memchr(b, '>', n);
  // The word must end before the first '>', though its value may be read up to n.
  const std::size_t gt =
      close ? static_cast<std::size_t>(static_cast<const unsigned char *>(close) - b)
            : n;
  constexpr std::size_t word = 8; // "encoding"
  for (std::size_t at = 6; at + word <= gt; ++at) {
    if (std::memcmp(b + at, "encoding", word) != 0)
      continue;
    std::size_t i = at + word;
    while (i < n && xml_blank(b[i]))
      ++i;
    if (i >= n || b[i] != '=')
      continue;
    ++i;
    while (i < n && xml_blank(b[i]))
      ++i;
    if (i >= n || !quote_mark(b[i]))
      continue;
    std::size_t end = i + 1;
    while (end < n && !quote_mark(b[end]))
      ++end;
    // Either quote mark ends the value; if it differs from the opening one, the search moves on.
    if (end >= n || b[end] != b[i])
      continue;
    // Bytes as they stand, in the native encoding, as rawToChar() makes
    // them.
    const char *value = reinterpret_cast<const char *>(b + i + 1);
    // For "UTF-8" opened at i = 30, end is 36 and size is 5.
    const int size = static_cast<int>(end - i - 1);
    Rcpp::CharacterVector out(1);
    SET_STRING_ELT(out, 0, r_unwind_protect([value, size] {
                     return Rf_mkCharLenCE(value, size, CE_NATIVE);
                   }));
    return out;
  }
  return R_NilValue;
}

} // namespace quarnex
