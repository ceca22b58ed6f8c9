#include "check.h"
#include "core_driver.h"

#include <string>
#include <vector>

using namespace quarnex;

using namespace quarnex::testing;

namespace {

std::string nested(int levels) {
  std::string s = "<dump><r>";
  for (int i = 0; i < levels; ++i)
    s += "<n>";
  for (int i = 0; i < levels; ++i)
    s += "</n>";
  return s + "</r><r><x>1</x></r></dump>";
}

// Texts whose markup hides look-alikes of records: a piece that begins
// inside a comment, character data, a processing instruction, a DOCTYPE or
// a quoted attribute value guesses wrong about where it stands.
const std::vector<std::string> &fixtures() {
  static const std::vector<std::string> all = {
      "<dump>\n <a><x>1</x><y>two</y></a>\n <b k=\"v\"><z/></b>\n"
      " <a><x>3</x></a>\n</dump>\n",
      "<dump><!-- <a><x>fake</x></a> --><a><x>1</x></a>"
      "<!-- </dump> <b> --><b/><a><x>2</x></a></dump>",
      "<dump><a><x><![CDATA[</x></a><a><x>]]></x></a>"
      "<a><x>2</x></a></dump>",
      "<?xml version=\"1.0\"?><dump><?pi <a><x> ?><a><x>1</x></a>"
      "<?pi </dump>?><a><x>2</x></a></dump>",
      "<dump><a t=\"</a><a>\" u='>'><x>1</x></a>"
      "<a t=\"<!--\"/><a t='-->'><x>3</x></a></dump>",
      "<!DOCTYPE d [ <!ENTITY e \"<a>\"> <!-- ] --> ]>\n"
      "<dump><a><x>1</x></a><a><x>2</x></a></dump>",
      "<dump>text <a><x>1</x></a> more &amp; <![CDATA[<a>]]><b/>"
      " tail</dump>",
      "<dump><a><!-- -- > --><x>1</x><?p ?>?></a>\r\n<a><x>2</x></a></dump>",
      "<dump><a><x>1</x></a><a><x>2</y></a><a><x>3</x></a></dump>",
      "<dump><a><x>1</x></a><a><!-- never ends <a><x>2</x></a></dump>",
      "<dump><a><x>1</x></a><a x=\"unended><x>2</x></a></dump>",
      "<dump><a><x>1</x></a></dump><after/><!-- c -->",
      "<dump><a/> <![CDATA[t]]> <!-- c --> <?p?> <a><x>1</x></a>"
      " <!-- c --> <a/></dump>",
      "\xEF\xBB\xBF<dump><a><x>\xC3\xA9</x></a><a><x>2</x></a></dump>",
      // End tags that repeat their start tag's name, of lengths about a
      // word's, or nearly repeat it.
      "<dump><r><abcdefg>1</abcdefg><abcdefgh>2</abcdefgh>"
      "<abcdefghi>3</abcdefghi><abcdefghijklmnop>4</abcdefghijklmnop>"
      "<abcdefghijklmnopq>5</abcdefghijklmnopq ></r></dump>",
      "<dump><r><abcdefgh>1</abcdefghi><abc>2</abd><a>3</ab></r>"
      "<r><abcdefghijklmnop>4</abcdefghijklmnoq></r></dump>",
      "<dump><r><abcdefgh>1</abcdefgh/></r></dump>",
      "<dump><r><abc>1</a c></r></dump>",
      "<dump><r><abcdefghij>1</abcd/fghij></r></dump>",
      nested(30),
      nested(max_depth),
  };
  return all;
}

std::string shown(const std::string &text) {
  return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

// Many records of the kinds above, one after another, for pieces that cut
// a long text at every kind of place.
// `plain`: elements and white space alone, which every piece, wherever it
// is cut, falls in step with at once.
std::string generated(int records, uint32_t seed, bool plain = false) {
  static const char *const kinds[] = {
      "<a><x>1</x><y>2</y></a>",
      "<a><x><![CDATA[</x></a><a>]]></x></a>",
      "<!-- <a></a> -->",
      "<?pi <a> ?>",
      "<b t=\"</b><b>\" u='<!--'/>",
      "<a><n><n><n>deep</n></n></n></a>",
      "\n  ",
      "<c>&lt;text&gt;</c>",
  };
  std::string s = "<dump>";
  for (int i = 0; i < records; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t pick = (seed >> 16) % (sizeof kinds / sizeof kinds[0]);
    if (plain && pick != 0 && pick != 5 && pick != 6 && pick != 7)
      continue;
    s += kinds[pick];
  }
  return s + "</dump>";
}

// Every size up to a hundred bytes, then a few, so that the long fixture
// stays quick.
std::vector<std::size_t> cuts(std::size_t text_size) {
  std::vector<std::size_t> out;
  for (std::size_t n = 1; n <= text_size && n <= 100; ++n)
    out.push_back(n);
  for (std::size_t n = 128; n < text_size; n = n * 3 / 2)
    out.push_back(n);
  return out;
}

void check_speculation(const std::string &text,
                       const std::vector<std::size_t> &pieces) {
  const scan_outcome whole = scan_text(text);
  for (std::size_t piece : pieces) {
    const std::vector<::record_scan::mark> marks =
        stitched_marks(text, piece);
    const scan_outcome read = scan_text(text, 0, &marks);
    const std::string where =
        shown(text) + " in pieces of " + std::to_string(piece);
    CHECK_EQ_IN(read.boundaries, whole.boundaries, where);
    CHECK_EQ_IN(step_name(read.step), step_name(whole.step), where);
    CHECK_EQ_IN(read.at, whole.at, where);
    CHECK_EQ_IN(read.deepest, whole.deepest, where);
  }
}

} // namespace


TEST_CASE(scan_in_windows_matches_one_window) {
  for (const std::string &text : fixtures()) {
    const scan_outcome whole = scan_text(text);
    for (std::size_t window : cuts(text.size())) {
      const scan_outcome read = scan_text(text, window);
      const std::string where =
          shown(text) + " in windows of " + std::to_string(window);
      CHECK_EQ_IN(read.records, whole.records, where);
      CHECK_EQ_IN(step_name(read.step), step_name(whole.step), where);
      if (whole.step != ::record_scan::step::stopped)
        CHECK_EQ_IN(read.at, whole.at, where);
    }
  }
}

TEST_CASE(scan_outcomes_of_the_fixtures) {
  using step = ::record_scan::step;
  const std::vector<std::string> &all = fixtures();
  // Record starts, counted in the first fixture: a, b, a.
  CHECK_EQ(scan_text(all[0]).records,
           (std::vector<uint64_t>{8, 35, 54}));
  // Look-alikes inside comments, character data, PIs and attributes make
  // no records.
  CHECK_EQ(scan_text(all[1]).records.size(), 3u);
  CHECK_EQ(scan_text(all[2]).records.size(), 2u);
  CHECK_EQ(scan_text(all[3]).records.size(), 2u);
  CHECK_EQ(scan_text(all[4]).records.size(), 3u);
  CHECK_EQ(scan_text(all[6]).records,
           (std::vector<uint64_t>{text_run, 11, text_run, 53, text_run}));
  CHECK_EQ(step_name(scan_text(all[9]).step), step_name(step::stopped));
  CHECK_EQ(step_name(scan_text(all[10]).step), step_name(step::stopped));
  const scan_outcome deep = scan_text(all.back());
  CHECK_EQ(step_name(deep.step), step_name(step::too_deep));
  // The element that opens one level too many: <dump>, <r>, then the
  // levels of <n>.
  CHECK_EQ(deep.at, 6u + 3u + 3u * static_cast<uint64_t>(max_depth - 2));
  CHECK_EQ(scan_text(all[all.size() - 2]).deepest, 32);
  // End tags are read by their structure: the parser tells whether they
  // name the element they close.
  CHECK_EQ(step_name(scan_text(all[14]).step), step_name(step::done));
  CHECK_EQ(step_name(scan_text(all[15]).step), step_name(step::done));
  // An end tag as long as its start tag, with a byte in it that no name
  // holds, is broken.
  for (std::size_t k = 16; k <= 18; ++k) {
    const scan_outcome broken = scan_text(all[k]);
    CHECK_EQ_IN(step_name(broken.step), step_name(step::stopped), all[k]);
    CHECK_EQ_IN(broken.at, all[k].rfind("</", all[k].find("</r>") - 1),
                all[k]);
  }
}

TEST_CASE(speculation_over_pieces_matches_the_serial_scan) {
  for (const std::string &text : fixtures()) {
    check_speculation(text, cuts(text.size()));
  }
}

TEST_CASE(speculation_over_a_long_text_reads_records_past) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const std::string text = generated(400, seed);
    check_speculation(text, {1, 2, 3, 7, 16, 61, 256, 1000, 4096, 100000});
    // The marks must carry the scan past records, or the test above
    // compares the serial scan with itself.
    const std::vector<::record_scan::mark> marks =
        stitched_marks(text, 256);
    CHECK(scan_text(text, 0, &marks).read_past > 100);
  }
  // Where every piece falls in step at once, the marks of one piece carry
  // on into the next: pieces started among the records, as the reading
  // loop starts them, read as many records past as one piece does, which
  // is every record but the one the scan stands at.
  const std::string plain = generated(400, 9, true);
  const std::size_t start = scan_text(plain).records.front();
  const std::vector<::record_scan::mark> one =
      stitched_marks(plain, SIZE_MAX, start);
  const std::size_t whole = scan_text(plain, 0, &one).read_past;
  CHECK_EQ(whole, scan_text(plain).boundaries.size() - 2);
  for (std::size_t piece : {61, 256, 1000}) {
    const std::vector<::record_scan::mark> marks =
        stitched_marks(plain, piece, start);
    CHECK_EQ_IN(scan_text(plain, 0, &marks).read_past, whole,
                "pieces of " << piece);
  }
}

TEST_CASE(batches_give_the_same_rows_and_errors_whatever_the_cut) {
  std::vector<std::string> texts = fixtures();
  texts.push_back(generated(300, 7));
  for (const std::string &text : texts) {
    const batch_outcome whole = parse_batches(text, SIZE_MAX);
    for (std::size_t bytes : {std::size_t(1), std::size_t(2), std::size_t(5),
                              std::size_t(17), std::size_t(64),
                              std::size_t(300)}) {
      const batch_outcome cut = parse_batches(text, bytes);
      const std::string where =
          shown(text) + " in batches of " + std::to_string(bytes);
      CHECK_EQ_IN(cut.too_deep, whole.too_deep, where);
      CHECK_EQ_IN(cut.too_deep_at, whole.too_deep_at, where);
      // A text nested too deeply is refused as such, whatever the batches
      // before that point met.
      if (whole.too_deep)
        continue;
      CHECK_EQ_IN(cut.failed, whole.failed, where);
      CHECK_EQ_IN(cut.message, whole.message, where);
      CHECK_EQ_IN(cut.error_at, whole.error_at, where);
      if (whole.failed)
        CHECK_EQ_IN(cut.error_line, whole.error_line, where);
      else {
        CHECK_EQ_IN(cut.rows.size(), whole.rows.size(), where);
        for (const auto &table : whole.rows) {
          const auto found = cut.rows.find(table.first);
          CHECK_EQ_IN(found != cut.rows.end(), true, where);
          if (found != cut.rows.end())
            CHECK_EQ_IN(found->second, table.second,
                        where + " table " + table.first);
        }
      }
    }
  }
  // A fixture that must fail does, where the parser says, and the cuts do
  // make several batches.
  const batch_outcome mismatched = parse_batches(fixtures()[8], 1);
  CHECK(mismatched.failed);
  CHECK(mismatched.batches >= 3);
  // The parser stops just past the name that does not match.
  CHECK_EQ(mismatched.error_at, fixtures()[8].find("</y>") + 3);
  const batch_outcome fine = parse_batches(fixtures()[0], SIZE_MAX);
  CHECK(!fine.failed);
  CHECK_EQ(fine.rows.at("a"),
           (std::vector<std::string>{"x=1;y=two;", "x=3;"}));
}
