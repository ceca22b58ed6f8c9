#ifndef QUARNEX_RECORD_SCAN_H
#define QUARNEX_RECORD_SCAN_H

#include "xml_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarnex {

// The structural scan: it reads the text by the parser's own grammar, a
// token at a time and with a counter in place of recursion, to find where
// the root element's children (the records) begin, and it refuses a text
// whose elements nest deeper than max_depth before the parser can descend
// into it.
//
// The text arrives in pieces. A scan takes the bytes in [p, end); when a
// token runs past `end` it stops at the token's start and asks for more
// (the caller then presents the token whole, see text_feed.h). `last` says
// that nothing follows `end`, which the scan then reads as the parser reads
// the zero byte that ends its text.
//
// The scan checks the structure only. Where it finds the structure broken
// it stops: the parser, given the same bytes, fails there or earlier, and
// its error is the one reported. Character references, which only the parser
// reads, are left to it as well.
//
// Between the records (at the top level, or among the root's children) a
// comment, a processing instruction, a DOCTYPE or a run of white space
// makes no node, yet may be of any length. One longer than `long_stretch`
// bytes, or a comment, processing instruction or DOCTYPE that runs past
// `end`, is a stretch: the scan says where it begins, reads it as it
// streams, keeping only its place in the closing delimiter, and says where
// it ends, so that the caller need hold none of it and the parser never
// sees it. Among the root's children, one may stand inside a run of text,
// as may the end of a window in the run's text (see take_text_cut()): the
// run makes one record, in the batch where it begins.

// The default of record_scan::scan()'s `on_record`: records are not named.
struct unnamed_records {
  void operator()(const char *, std::size_t) const {}
};

// The default of record_scan::scan()'s `read_past`: every record is read.
struct no_reading_past {
  const char *operator()(const char *p, const char *, int &) const { return p; }
};

class record_scan {
public:
  enum class step {
    cut,      // the caller asked to cut before the token at p
    more,     // every byte up to `end` is read (p == end), or the token at p
              // runs past `end` (p < end)
    done,     // `last`, and the text is complete
    stopped,  // the structure is broken at or after p: the parser must say
    too_deep, // the element opened at p nests deeper than max_depth
    stretch_begins, // a stretch begins at p; the bytes before it are a batch
    stretch_ends,   // the stretch ended at p; what follows is read as before
    stretch_unended, // the text ended inside the stretch's comment, processing
                     // instruction or DOCTYPE, where the parser reports the
                     // end of its data
  };

  // Stretches longer than this are read as they stream, and so are
  // comments, processing instructions and DOCTYPEs that run past a window.
  explicit record_scan(std::size_t long_stretch = SIZE_MAX)
      : long_stretch_(long_stretch) {}

  // Runs until a step other than reading on. `want_cut(at)` is asked at
  // each token that starts a child of the root or a top-level node, before
  // the token is read, and returns true to cut there. `on_record(name,
  // size)` is told of each record as its start tag is read, and of each
  // run of text straight in the root (a record of the table with the
  // empty name) as it begins.
  //
  // `read_past(p, end, deepest)` is asked at each token among the root's
  // children that follows an element or white space, before the token is
  // read: it may return a later token start within [p, end) such that
  // everything before it, from p, is records (elements) parted by white
  // space no longer than `long_stretch`, none of them a place where
  // `want_cut` would cut, and raise `deepest` to the deepest nesting in
  // them; or p itself.
  template <class F, class G = unnamed_records, class H = no_reading_past>
  step scan(const char *&p, const char *end, bool last, F &&want_cut,
            G &&on_record = G(), H &&read_past = H()) {
    if (stretch_ != stretch_at::none)
      return read_stretch(p, end, last);
    // The name of the start tag just read, while only text has followed
    // it: an end tag that repeats it is read by comparing the bytes, which
    // are known to be a name's.
    const char *open_name = nullptr;
    std::size_t open_size = 0;
    for (;;) {
      bool between_records = false;
      if (depth_ >= 2) {
        p = find_lt(p, end);
        if (p == end)
          return last ? finish() : step::more;
        // Inside the records, most tokens are plain start and end tags:
        // they are read here, and everything else below.
        if (end - p > 2) {
          if (p[1] == '/') {
            const char *q = p + 2 + open_size;
            if (!(open_size && q < end && *q == '>' &&
                  same_bytes(p + 2, open_name, open_size, end)))
              q = skip_space(skip_name(p + 2, end), end);
            open_size = 0;
            if (q < end && *q == '>') {
              --depth_;
              p = q + 1;
              continue;
            }
          } else if (xml_name_char(p[1]) && p[1] != '!') {
            const char *q = skip_name(p + 2, end);
            if (q < end && *q == '>') {
              if (++depth_ > max_depth)
                return step::too_deep;
              if (depth_ > max_depth_)
                max_depth_ = depth_;
              open_name = p + 1;
              open_size = static_cast<std::size_t>(q - open_name);
              p = q + 1;
              continue;
            }
          }
        }
        open_size = 0;
      } else {
        between_records = depth_ == 0 || in_root_;
        if (between_records) {
          // White space is a stretch once the run of it, which may have
          // begun windows before, is longer than `long_stretch`. A short
          // run at a window's end is not: the window may be the text's
          // last, and the batch before the stretch would not know it is.
          const char *run = p;
          p = skip_space(p, end);
          space_run_ += static_cast<uint64_t>(p - run);
          if (space_run_ > long_stretch_) {
            p = run;
            return begin_stretch();
          }
          if (p == end)
            return last ? finish() : step::more;
          space_run_ = 0;
        }
        if (depth_ == 0) {
          if (*p != '<')
            return step::stopped;
        } else {
          if (in_root_ && !root_text_ && *p == '<') {
            int deepest = 0;
            p = read_past(p, end, deepest);
            if (deepest > max_depth_)
              max_depth_ = deepest;
          }
          const char *text = p;
          p = find_lt(p, end);
          note_root_text(text, p, on_record);
          // Text among the root's children runs on to the next '<', across
          // windows.
          if (p == end && !last && in_text_run())
            text_cut_ = text_cut(text, end);
          if (p == end)
            return last ? finish() : step::more;
        }
      }
      token t;
      switch (read_token(p, end, last, t)) {
      case read::more:
        if (between_records && skipped_token(p, end))
          return begin_stretch();
        return step::more;
      case read::broken:
        return step::stopped;
      case read::whole:
        break;
      }
      if (between_records) {
        if (t.what == kind::skipped &&
            static_cast<std::size_t>(t.end - p) > long_stretch_)
          return begin_stretch();
        // Text and character data straight in the root make one record
        // until an element parts them, so no cut falls inside such a run.
        const bool in_run =
            in_text_run() &&
            (t.what == kind::skipped || t.what == kind::cdata);
        if (!in_run && want_cut(p))
          return step::cut;
      }
      if (in_root_ && depth_ == 1) {
        if (t.what == kind::open || t.what == kind::empty)
          on_record(t.name, t.name_size);
        else if (t.what == kind::cdata && !root_text_)
          on_record("", 0);
      }
      if (!apply(t))
        return step::too_deep;
      p = t.end;
    }
  }

  // Between the root's start tag and its end tag, at the level of its
  // children.
  bool in_content() const { return in_root_ && depth_ == 1; }
  // The root element or character data has been met.
  bool root_seen() const { return root_seen_; }
  // The root is an element, whose children are records; a root made of
  // character data has none.
  bool root_is_element() const { return root_is_element_; }
  // The root element's name, once its start tag is read: a batch of its
  // records is parsed inside a start and an end tag of that name, which
  // the parser checks the root's own end tag against.
  const std::string &root_name() const { return root_name_; }

  // A stretch is being read: the scan asks for windows until it ends.
  bool in_stretch() const { return stretch_ != stretch_at::none; }
  // Among the root's children, after text or character data, up to the
  // next element: a batch that begins here makes no record of the rest of
  // the run, which the batch before has made one of.
  bool in_text_run() const { return root_text_ && in_root_ && depth_ == 1; }

  // After `more` inside text among the root's children: where a batch may
  // end inside it, or null.
  const char *take_text_cut() {
    const char *at = text_cut_;
    text_cut_ = nullptr;
    return at;
  }

  // The deepest nesting since the last call, for the caller's batches.
  int take_max_depth() {
    const int deepest = max_depth_;
    max_depth_ = depth_;
    return deepest;
  }

  // A token that a scan of a piece met at its lowest level so far: see
  // scan_piece().
  struct mark {
    uint64_t at;     // the token's offset in the document
    int32_t level;   // the piece's nesting before it, from 0 where it began
    int32_t deepest; // the most levels above `level` before the next mark
    bool joins_next;
  };

  // Scans the piece [from, to) of `data` (whose byte 0 is at `offset` in
  // the document) without knowing what it begins inside of: it guesses that
  // its first '<' starts a token, and reads on to the first mark at or past
  // `to`, never past `limit`. A mark is left at every token read at the
  // scan's lowest level so far.
  //
  // The guess may be wrong (the piece may begin inside a comment, character
  // data, a processing instruction or a quoted attribute value), and then
  // so are the marks before the scan falls in step with the text. But the
  // tokens are read by the same rules as scan() reads them, so where scan()
  // stands at a token start that is a mark, both read the same tokens from
  // there on, and the marks after it are true of the text. A mark that
  // `joins_next` holds an element (a start tag or an empty element) that
  // ends before the next mark, which is on the same level: in between there
  // is nothing but that element and then white space of at most
  // `long_stretch` bytes. Standing at such a mark among the root's
  // children, scan() would read a record and then be at the next mark,
  // never having nested deeper than 1 + `deepest`.
  static void scan_piece(const char *data, std::size_t from, std::size_t to,
                         std::size_t limit, uint64_t offset,
                         std::size_t long_stretch, std::vector<mark> &marks) {
    marks.clear();
    const char *const end = data + limit;
    const char *p = find_lt(data + from, end);
    const char *after = p; // the end of the token before p
    int32_t level = 0, lowest = 0;
    bool element = false; // the token at the last mark
    while (p < end) {
      const bool at_mark = level <= lowest;
      if (at_mark) {
        lowest = level;
        if (!marks.empty()) {
          mark &before = marks.back();
          before.joins_next =
              element && before.level == level &&
              static_cast<std::size_t>(p - after) <= long_stretch &&
              skip_space(after, p) == p;
        }
        marks.push_back(
            {offset + static_cast<uint64_t>(p - data), level, 0, false});
        if (static_cast<std::size_t>(p - data) >= to)
          return;
      }
      kind what;
      const char *next = nullptr;
      if (end - p > 2 && p[1] == '/') {
        const char *q = skip_space(skip_name(p + 2, end), end);
        if (q < end && *q == '>') {
          what = kind::close;
          next = q + 1;
        }
      } else if (end - p > 2 && xml_name_char(p[1]) && p[1] != '!') {
        const char *q = skip_name(p + 2, end);
        if (q < end && *q == '>') {
          what = kind::open;
          next = q + 1;
        }
      }
      if (!next) {
        token t;
        if (read_token_at(p, end, false, false, t) != read::whole)
          return;
        what = t.what;
        next = t.end;
      }
      if (at_mark)
        element = what == kind::open || what == kind::empty;
      if (what == kind::open) {
        ++level;
        mark &m = marks.back();
        if (level - m.level > m.deepest)
          m.deepest = level - m.level;
      } else if (what == kind::close) {
        --level;
      }
      after = next;
      p = find_lt(next, end);
    }
  }

  // Appends the marks of a piece that ends at `piece_end` in the document
  // to `out`, the marks of the pieces before it, in document order.
  // `carried` goes from piece to piece, false before the first. Where a
  // piece's scan went on past its end to a mark, the next piece takes over
  // at that mark, if its own scan, begun from a guess, has it too: from
  // there on its marks are of the same tokens. Where it has not (the guess
  // was wrong there), the mark ends what can be read past, and the caller
  // scans on itself to where the next piece's marks fall in step with its
  // scan.
  static void stitch_marks(std::vector<mark> &out,
                           const std::vector<mark> &marks, uint64_t piece_end,
                           bool &carried) {
    const auto by_offset = [](const mark &m, uint64_t at) { return m.at < at; };
    auto from = marks.begin();
    if (!out.empty()) {
      from = std::lower_bound(marks.begin(), marks.end(), out.back().at,
                              by_offset);
      if (carried && from != marks.end() && from->at == out.back().at)
        out.pop_back();
      else if (from != marks.end() && from->at == out.back().at)
        ++from;
    }
    out.insert(out.end(), from, marks.end());
    carried = !out.empty() && out.back().at >= piece_end;
    if (!out.empty())
      out.back().joins_next = false;
  }

  // Where the scan, standing at offset `at` among the root's children, may
  // read on to by the stitched `marks`, searched from mark `next` (which is
  // left at the mark the hop ends on): past the records that the marks show
  // to end before `stop`, the end of what the scan is shown, and no
  // further than the first mark at or past `cut_at`, where a batch is cut.
  // No mark at `at`, or a cut due there already, leaves the scan at `at`.
  // `passed(offset)` hears of each record read past, by where it begins;
  // `deepest` takes the nesting of those records.
  template <class F>
  static uint64_t read_on(const std::vector<mark> &marks, std::size_t &next,
                          uint64_t at, uint64_t stop, uint64_t cut_at,
                          int &deepest, F &&passed) {
    const auto found = std::lower_bound(
        marks.begin() + static_cast<std::ptrdiff_t>(next), marks.end(), at,
        [](const mark &m, uint64_t to) { return m.at < to; });
    next = static_cast<std::size_t>(found - marks.begin());
    if (found == marks.end() || found->at != at || at >= cut_at)
      return at;
    std::size_t k = next;
    while (marks[k].joins_next && 1 + marks[k].deepest <= max_depth) {
      const uint64_t following = marks[k + 1].at;
      if (following >= stop)
        break;
      deepest = std::max(deepest, 1 + marks[k].deepest);
      passed(marks[k].at);
      ++k;
      if (following >= cut_at)
        break;
    }
    next = k;
    return marks[k].at;
  }

private:
  // Whether the n bytes at a are those at b. b comes before a in the text,
  // which ends at `end`: a word read at either is within it where one read
  // at a is.
  static bool same_bytes(const char *a, const char *b, std::size_t n,
                         const char *end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n <= 8 && end - a >= 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      const uint64_t kept =
          n == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
      return ((x ^ y) & kept) == 0;
    }
    if (n <= 16 && end - a >= 16) {
      uint64_t x[2], y[2];
      std::memcpy(x, a, 16);
      std::memcpy(y, b, 16);
      const uint64_t kept =
          n == 16 ? ~uint64_t(0) : (uint64_t(1) << (8 * (n - 8))) - 1;
      return x[0] == y[0] && ((x[1] ^ y[1]) & kept) == 0;
    }
#endif
    return std::memcmp(a, b, n) == 0;
  }

  enum class kind { open, close, empty, skipped, cdata };
  enum class read { whole, more, broken };
  struct token {
    const char *end;
    kind what;
    const char *name = nullptr; // of an element's start tag
    std::size_t name_size = 0;
  };

  // What a stretch is in the middle of.
  enum class stretch_at { none, between, comment, pi, doctype, other };
  // What follows "<!", told apart as the parser does by up to ten bytes
  // from the '<'; past `end` it reads its terminating zero.
  enum class bang { comment, cdata, doctype, other };

  step finish() const { return depth_ > 0 ? step::stopped : step::done; }

  static bang bang_at(const char *p, const char *end) {
    auto at = [end](const char *q) { return q < end ? *q : '\0'; };
    if (at(p + 2) == '-' && at(p + 3) == '-')
      return bang::comment;
    if (at(p + 2) == '[' && at(p + 3) == 'C' && at(p + 4) == 'D' &&
        at(p + 5) == 'A' && at(p + 6) == 'T' && at(p + 7) == 'A' &&
        at(p + 8) == '[')
      return bang::cdata;
    if (at(p + 2) == 'D' && at(p + 3) == 'O' && at(p + 4) == 'C' &&
        at(p + 5) == 'T' && at(p + 6) == 'Y' && at(p + 7) == 'P' &&
        at(p + 8) == 'E' && xml_space(at(p + 9)))
      return bang::doctype;
    return bang::other;
  }

  // The last place in the text (from, end) before an '&' or after a space,
  // tab, newline or ';', so that no reference is cut in two, nor a CR LF,
  // nor a character; null where there is none.
  static const char *text_cut(const char *from, const char *end) {
    const char *last = end;
    while (last > from && xml_space(last[-1]))
      --last;
    if (last - from < 2)
      return nullptr;
    for (const char *x = last - 1; x > from; --x) {
      const char before = x[-1];
      if (*x == '&' || before == ' ' || before == '\t' || before == '\n' ||
          before == ';')
        return x;
    }
    return nullptr;
  }

  // The token at p, which runs past `end`, is one the parser skips: a
  // comment, a processing instruction, a DOCTYPE or another "<!" node.
  static bool skipped_token(const char *p, const char *end) {
    if (end - p < 2)
      return false;
    if (p[1] == '?')
      return true;
    return p[1] == '!' && end - p >= 10 && bang_at(p, end) != bang::cdata;
  }

  step begin_stretch() {
    space_run_ = 0;
    stretch_ = stretch_at::between;
    return step::stretch_begins;
  }

  // Reads the stretch on from p: white space and skipped tokens, each read
  // as it streams, until anything else begins, which ends it.
  step read_stretch(const char *&p, const char *end, bool last) {
    for (;;) {
      switch (stretch_) {
      case stretch_at::none:
        return step::stretch_ends;
      case stretch_at::between:
        p = skip_space(p, end);
        if (p == end) {
          if (!last)
            return step::more;
          stretch_ = stretch_at::none;
          return step::stretch_ends;
        }
        if (*p != '<' || (end - p < 2 && last)) {
          stretch_ = stretch_at::none;
          return step::stretch_ends;
        }
        if (end - p < 2 || (p[1] == '!' && end - p < 10 && !last))
          return step::more;
        closer_seen_ = 0;
        if (p[1] == '?') {
          stretch_ = stretch_at::pi;
          p += 2;
        } else if (p[1] != '!') {
          stretch_ = stretch_at::none;
          return step::stretch_ends;
        } else {
          switch (bang_at(p, end)) {
          case bang::cdata:
            stretch_ = stretch_at::none;
            return step::stretch_ends;
          case bang::comment:
            stretch_ = stretch_at::comment;
            p += 4;
            break;
          case bang::doctype:
            stretch_ = stretch_at::doctype;
            brackets_ = 0;
            p += 10;
            break;
          case bang::other:
            stretch_ = stretch_at::other;
            p += 2;
            break;
          }
        }
        break;
      case stretch_at::comment:
        if (!skip_to_closer(p, end, '-', 2))
          return last ? step::stretch_unended : step::more;
        break;
      case stretch_at::pi:
        if (!skip_to_closer(p, end, '?', 1))
          return last ? step::stretch_unended : step::more;
        break;
      case stretch_at::other:
        if (!skip_to_closer(p, end, '>', 0))
          return last ? step::stretch_unended : step::more;
        break;
      case stretch_at::doctype:
        if (!skip_doctype(p, end))
          return last ? step::stretch_unended : step::more;
        break;
      }
    }
  }

  // Moves p past the first '>' that follows `count` bytes `c` of the
  // token's body (the parser's "-->" and "?>"), true, or to `end`, false,
  // keeping how many such bytes end what was read.
  bool skip_to_closer(const char *&p, const char *end, char c, int count) {
    const char *from = p;
    auto closers_before = [&](const char *at) {
      int n = 0;
      while (n < count && at - n > from && at[-1 - n] == c)
        ++n;
      return at - n == from ? std::min(count, n + closer_seen_) : n;
    };
    for (const char *q = from; q < end;) {
      const char *gt = static_cast<const char *>(
          std::memchr(q, '>', static_cast<std::size_t>(end - q)));
      if (!gt)
        break;
      if (closers_before(gt) >= count) {
        p = gt + 1;
        stretch_ = stretch_at::between;
        return true;
      }
      q = gt + 1;
    }
    closer_seen_ = closers_before(end);
    p = end;
    return false;
  }

  // The parser's reading of a DOCTYPE: to the first '>' outside brackets,
  // which nest.
  bool skip_doctype(const char *&p, const char *end) {
    for (const char *q = p; q < end; ++q) {
      if (brackets_ == 0) {
        if (*q == '>') {
          p = q + 1;
          stretch_ = stretch_at::between;
          return true;
        }
        if (*q == '[')
          brackets_ = 1;
      } else if (*q == '[') {
        ++brackets_;
      } else if (*q == ']') {
        --brackets_;
      }
    }
    p = end;
    return false;
  }

  // Text straight in the root, read past: asked only outside the plain
  // tags deeper down, which are most of a text.
  template <class G>
  void note_root_text(const char *from, const char *to, G &on_record) {
    if (depth_ == 1 && in_root_ && !root_text_ && skip_space(from, to) != to) {
      root_text_ = true;
      on_record("", 0);
    }
  }

  // The first '>' at or after `from` that closes `closer` ("-->", "?>",
  // "]]>", written without its '>'), the way the parser finds the end of a
  // comment, a processing instruction or character data: nullptr when
  // there is none before `end`.
  static const char *find_end(const char *start, const char *end,
                              const char *closer, std::size_t closer_size) {
    const char *from = start + closer_size;
    while (from < end) {
      const char *gt = static_cast<const char *>(
          std::memchr(from, '>', static_cast<std::size_t>(end - from)));
      if (!gt)
        return nullptr;
      if (std::memcmp(gt - closer_size, closer, closer_size) == 0)
        return gt + 1;
      from = gt + 1;
    }
    return nullptr;
  }

  // Reads the token that starts with the '<' at p.
  read read_token(const char *p, const char *end, bool last, token &t) const {
    return read_token_at(p, end, last, depth_ == 0, t);
  }

  // `top`: at the top level, outside every element.
  static read read_token_at(const char *p, const char *end, bool last, bool top,
                            token &t) {
    // Past `end` the parser would read its terminating zero; before the
    // text is known to end there, the token needs more bytes.
    const read short_of = last ? read::broken : read::more;
    const char *q = p + 1;
    if (q >= end)
      return short_of;

    if (*q == '/') {
      // At the top level the parser takes "</" for an element whose name
      // is missing.
      if (top)
        return read::broken;
      q = skip_space(skip_name(q + 1, end), end);
      if (q >= end)
        return short_of;
      if (*q != '>')
        return read::broken;
      t = {q + 1, kind::close};
      return read::whole;
    }

    if (*q == '?') {
      const char *e = find_end(p + 2, end, "?", 1);
      if (!e)
        return short_of;
      t = {e, kind::skipped};
      return read::whole;
    }

    if (*q == '!') {
      // The parser tells the kinds of "<!" apart by up to ten bytes.
      if (end - p < 10 && !last)
        return read::more;
      switch (bang_at(p, end)) {
      case bang::comment: {
        const char *e = find_end(p + 4, end, "--", 2);
        if (!e)
          return short_of;
        t = {e, kind::skipped};
        return read::whole;
      }
      case bang::cdata: {
        const char *e = find_end(p + 9, end, "]]", 2);
        if (!e)
          return short_of;
        t = {e, kind::cdata};
        return read::whole;
      }
      case bang::doctype:
        q = p + 10;
        for (;;) {
          if (q >= end)
            return short_of;
          if (*q == '>')
            break;
          if (*q++ != '[')
            continue;
          for (int brackets = 1; brackets > 0; ++q) {
            if (q >= end)
              return short_of;
            if (*q == '[')
              ++brackets;
            else if (*q == ']')
              --brackets;
          }
        }
        t = {q + 1, kind::skipped};
        return read::whole;
      case bang::other:
        break;
      }
      const void *gt =
          p + 2 < end ? std::memchr(p + 2, '>', static_cast<std::size_t>(
                                                    end - (p + 2)))
                      : nullptr;
      if (!gt)
        return short_of;
      t = {static_cast<const char *>(gt) + 1, kind::skipped};
      return read::whole;
    }

    // An element's start tag.
    q = skip_name(q, end);
    if (q >= end)
      return short_of;
    if (q == p + 1)
      return read::broken;
    t.name = p + 1;
    t.name_size = static_cast<std::size_t>(q - (p + 1));
    q = skip_space(q, end);
    while (q < end && xml_attribute_name_char(*q)) {
      q = skip_space(skip_attribute_name(q, end), end);
      if (q >= end)
        return short_of;
      if (*q != '=')
        return read::broken;
      q = skip_space(q + 1, end);
      if (q >= end)
        return short_of;
      const char quote = *q;
      if (quote != '"' && quote != '\'')
        return read::broken;
      ++q;
      const void *close =
          std::memchr(q, quote, static_cast<std::size_t>(end - q));
      if (!close)
        return short_of;
      q = skip_space(static_cast<const char *>(close) + 1, end);
    }
    if (q >= end)
      return short_of;
    if (*q == '>') {
      t.end = q + 1;
      t.what = kind::open;
      return read::whole;
    }
    if (*q == '/') {
      if (q + 1 >= end)
        return short_of;
      if (q[1] != '>')
        return read::broken;
      t.end = q + 2;
      t.what = kind::empty;
      return read::whole;
    }
    return read::broken;
  }

  // The token's effect on the nesting; false when it opens one level too
  // many.
  bool apply(const token &t) {
    switch (t.what) {
    case kind::open:
      if (in_root_ && depth_ == 1)
        root_text_ = false;
      if (depth_ == 0 && !root_seen_) {
        root_seen_ = root_is_element_ = in_root_ = true;
        root_name_.assign(t.name, t.name_size);
      }
      if (++depth_ > max_depth)
        return false;
      if (depth_ > max_depth_)
        max_depth_ = depth_;
      break;
    case kind::close:
      if (--depth_ == 0)
        in_root_ = false;
      break;
    case kind::empty:
      if (in_root_ && depth_ == 1)
        root_text_ = false;
      if (depth_ == 0 && !root_seen_)
        root_seen_ = root_is_element_ = true;
      break;
    case kind::cdata:
      if (in_root_ && depth_ == 1)
        root_text_ = true;
      if (depth_ == 0)
        root_seen_ = true;
      break;
    case kind::skipped:
      break;
    }
    return true;
  }

  std::size_t long_stretch_;
  stretch_at stretch_ = stretch_at::none;
  int closer_seen_ = 0;   // of a comment's or PI's closer, read so far
  uint64_t brackets_ = 0; // open in a DOCTYPE
  uint64_t space_run_ = 0; // white space between records read so far
  const char *text_cut_ = nullptr;
  int depth_ = 0;
  int max_depth_ = 0;
  bool root_seen_ = false;
  bool root_is_element_ = false;
  bool in_root_ = false;
  bool root_text_ = false; // the root's last child is text or character data
  std::string root_name_;
};

} // namespace quarnex

#endif
