#include "quarnex.h"
#include "r_frame.h"
#include "r_tables.h"
#include "r_unwind.h"
#include "r_options.h"
#include "threads.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <cstring>

namespace quarnex {

// The frames Rcpp's code generator would write, kept by hand; R finds them
// through the table of registered routines at the end of this file.

// The package's published interface: code written against it calls
// .Call("quarnex_process_xml", x, PACKAGE = "quarnex") with the text alone,
// so this frame keeps that one argument; every setting goes through
// quarnex_read_text() instead. Its errors keep Rcpp's class vector as it
// is, four classes with the exception's type first, which such code may
// select on by position; process_xml() reads through quarnex_read_text(),
// whose errors are the package's.
extern "C" SEXP quarnex_process_xml(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = process_xml(Rcpp::as<Rcpp::CharacterVector>(x), R_NilValue, false);
  return result;
  END_RCPP
}

// process_xml() with its settings: typed columns and the like; the result
// carries what the read could not put in a cell. The engine draws no random
// numbers, so this frame, which only the package's own R code calls, keeps
// no random-number scope: saving and restoring R's generator state cost a
// small text's read a few per cent.
//
// Without options it is the read of a text with every argument at its
// default, which gives R's NULL, reading nothing, where the option
// quarnex.tibble is set: the R function's full path then reads, and makes
// the tables tibbles. The option is looked up here, where a small text's
// read would otherwise spend a call of getOption() on it.
extern "C" SEXP quarnex_read_text(SEXP x, SEXP options) {
  static SEXP tibble_symbol = nullptr;
  if (options == R_NilValue) {
    if (!tibble_symbol)
      tibble_symbol = Rf_install("quarnex.tibble");
    if (Rf_GetOption1(tibble_symbol) != R_NilValue)
      return R_NilValue;
  }
  QUARNEX_BEGIN
  Rcpp::RObject result;
  result = process_xml(Rcpp::as<Rcpp::CharacterVector>(x), options, true);
  return result;
  QUARNEX_END
}

// Whether `x` could be a path given where the text is meant: a single
// string, not NA and not empty, of at most 4096 bytes and without a '<',
// which no text of a table lacks. R then asks whether such a file exists.
// Asked here rather than by R's own functions, whose calls a small text's
// read would otherwise spend much of its time on.
extern "C" SEXP quarnex_may_name_file(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1)
    return Rf_ScalarLogical(FALSE);
  SEXP s = STRING_ELT(x, 0);
  const int size = LENGTH(s);
  return Rf_ScalarLogical(s != NA_STRING && size > 0 && size <= 4096 &&
                          !std::memchr(CHAR(s), '<',
                                       static_cast<std::size_t>(size)));
}

extern "C" SEXP quarnex_read_xml(SEXP read, SEXP on_error, SEXP options) {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  result = read_xml_dump(read, on_error, options);
  return result;
  QUARNEX_END
}

extern "C" SEXP quarnex_file_head(SEXP path, SEXP bytes) {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  result = file_head(Rcpp::as<std::string>(path), Rcpp::as<int>(bytes));
  return result;
  QUARNEX_END
}

extern "C" SEXP quarnex_declared_encoding(SEXP head) {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  const Rcpp::RawVector bytes(head);
  result = declared_encoding(bytes.begin(),
                             static_cast<std::size_t>(bytes.size()));
  return result;
  QUARNEX_END
}

extern "C" SEXP quarnex_combine_seeds(SEXP seeds) {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  result = combine_seeds(seeds);
  return result;
  QUARNEX_END
}

extern "C" SEXP quarnex_unread_kinds() {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  result = unread_kinds_names();
  return result;
  QUARNEX_END
}

extern "C" SEXP quarnex_thread_count() {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  result = Rcpp::wrap(thread_setting());
  return result;
  QUARNEX_END
}

namespace {

// Rcpp converts an argument that is not a data frame by evaluating
// as.data.frame(<argument>) with the argument spliced into the call, so a
// symbol or a call given as the argument would be run as code in the global
// environment. Quoted, it is converted as the value it is (and refused, as
// R refuses any other object that is not a table).
Rcpp::RObject as_value(SEXP x) {
  switch (TYPEOF(x)) {
  case SYMSXP:
  case LANGSXP:
  case PROMSXP:
  case DOTSXP:
  case BCODESXP:
    return r_unwind_protect([x] { return Rf_lang2(Rf_install("quote"), x); });
  default:
    return x;
  }
}

struct conversion {
  SEXP call;
  bool failed;
};

SEXP run_conversion(void *data) {
  return Rf_eval(static_cast<conversion *>(data)->call, R_GlobalEnv);
}

SEXP refuse_conversion(SEXP, void *data) {
  static_cast<conversion *>(data)->failed = true;
  return R_NilValue;
}

// fun(x), evaluated from the global environment. An error there means x
// cannot be a table, which is Rcpp's conversion error; an interrupt stays
// R's own, and unwinds the call as one.
Rcpp::RObject convert_with(const char *fun, SEXP x) {
  conversion c{R_NilValue, false};
  Rcpp::RObject value(r_unwind_protect([&c, fun, x] {
    c.call = PROTECT(Rf_lang2(Rf_install(fun), x));
    SEXP out = R_tryCatchError(run_conversion, &c, refuse_conversion, &c);
    UNPROTECT(1);
    return out;
  }));
  if (c.failed)
    throw Rcpp::not_compatible("Could not convert using R function: %s.",
                               fun);
  return value;
}

// The key table as a data frame: a data frame as it is, anything else as
// as.data.frame() makes it, once as.list() has accepted it.
Rcpp::DataFrame as_key_table(SEXP x) {
  Rcpp::RObject value = as_value(x);
  if (TYPEOF(value) != VECSXP)
    convert_with("as.list", value);
  if (!Rf_inherits(value, "data.frame"))
    value = convert_with("as.data.frame", value);
  return Rcpp::DataFrame(value);
}

} // namespace

// The published frame of the expansion; expand_tkey() calls the one after
// it, whose errors are the package's (see quarnex_process_xml).
extern "C" SEXP quarnex_expand_tkey(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = expand_tkey(as_key_table(x));
  return result;
  END_RCPP
}

extern "C" SEXP quarnex_expand_keys(SEXP x) {
  QUARNEX_BEGIN
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = expand_tkey(as_key_table(x), true);
  return result;
  QUARNEX_END
}

extern "C" SEXP quarnex_frame_rows(SEXP frames, SEXP from, SEXP to) {
  QUARNEX_BEGIN
  return frame_rows(frames, from, to);
  QUARNEX_END
}

namespace {

// A row of R's table of routines. The count of arguments R checks each call
// against comes from the frame's own signature, so the two cannot disagree.
// R stores every routine as one pointer type; the cast goes through
// void (*)(), the type compilers accept as a stand-in for any function.
template <class... A>
R_CallMethodDef routine(const char *name, SEXP (*frame)(A...)) {
  return {name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(frame)),
          static_cast<int>(sizeof...(A))};
}

#define QUARNEX_ROUTINE(name) routine(#name, &name)

// Every frame R may call. The package's R code calls each through the object
// of its name that useDynLib(.registration = TRUE) makes; other code finds
// the two published ones by their names, which R looks up in this table.
// Dynamic lookup is off, so a frame missing here cannot be called at all.
const R_CallMethodDef call_routines[] = {
    QUARNEX_ROUTINE(quarnex_process_xml),
    QUARNEX_ROUTINE(quarnex_read_text),
    QUARNEX_ROUTINE(quarnex_may_name_file),
    QUARNEX_ROUTINE(quarnex_read_xml),
    QUARNEX_ROUTINE(quarnex_thread_count),
    QUARNEX_ROUTINE(quarnex_expand_tkey),
    QUARNEX_ROUTINE(quarnex_expand_keys),
    QUARNEX_ROUTINE(quarnex_file_head),
    QUARNEX_ROUTINE(quarnex_declared_encoding),
    QUARNEX_ROUTINE(quarnex_combine_seeds),
    QUARNEX_ROUTINE(quarnex_frame_rows),
    QUARNEX_ROUTINE(quarnex_unread_kinds),
    {nullptr, nullptr, 0},
};

#undef QUARNEX_ROUTINE

} // namespace

extern "C" attribute_visible void R_init_quarnex(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

} // namespace quarnex
