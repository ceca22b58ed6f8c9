#include "flatten.h"
#include "quarnex.h"
#include "text_feed.h"
#include "threads.h"

namespace {

// Batches of this size parse fastest: the tree of one fits the caches of a
// core, and there are enough of them to share out among threads.
constexpr long long batch_bytes = 128 * 1024;

flatten_settings settings_from(SEXP threads) {
  flatten_settings settings;
  settings.threads = threads == R_NilValue
                         ? thread_setting()
                         : thread_count(threads, "`threads`");
  // The tests make batches tiny, so that small documents span many.
  settings.batch_bytes = static_cast<std::size_t>(
      tuning_option("quarnex.test_batch_bytes", batch_bytes, 1));
  return settings;
}

Rcpp::List flatten(text_source &source, const flatten_settings &settings) {
  flattener engine(source, settings);
  engine.read();
  return engine.tables();
}

} // namespace

Rcpp::List process_xml(Rcpp::CharacterVector x) {
  const flatten_settings settings = settings_from(R_NilValue);
  piece_source source(x);
  return flatten(source, settings);
}

Rcpp::List read_xml_dump(SEXP read, SEXP on_zero_byte, SEXP threads) {
  const flatten_settings settings = settings_from(threads);
  window_source source(read, on_zero_byte);
  return flatten(source, settings);
}
