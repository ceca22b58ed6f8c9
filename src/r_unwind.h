#ifndef QUARNEX_R_UNWIND_H
#define QUARNEX_R_UNWIND_H

#include <Rcpp.h>

#include <exception>
#include <type_traits>

namespace quarnex {

// R reports its own errors (a failed allocation, a string that is too long)
// with longjmp, which would skip the destructors of everything a call holds:
// the joined text, the parsed document, the Rcpp handles. Work that can raise
// an R error runs through this function instead. R's jump is caught, turned
// into a C++ exception that unwinds normally, and resumed by the entry frame
// once the call has released everything.
//
// `f` returns an R object (or R_NilValue): R records it in its unwind
// token, so it must be a real SEXP.
//
// Because R may still jump out of `f` itself, `f` must not keep objects with
// destructors alive across calls into R: it works with plain SEXPs, and with
// PROTECT where a fresh object is not yet stored in a protected parent. R
// resets its protection stack when it jumps, so that is safe where a handle
// whose destructor was skipped would stay preserved for ever.
template <class F> SEXP r_unwind_protect(F &&f) {
  struct call {
    std::remove_reference_t<F> &f;
    std::exception_ptr error;
  } c{f, nullptr};
  SEXP out = Rcpp::unwindProtect(
      [](void *data) -> SEXP {
        call *c = static_cast<call *>(data);
        // A C++ exception must not cross R's C frames on its way out.
        try {
          return c->f();
        } catch (...) {
          c->error = std::current_exception();
          return R_NilValue;
        }
      },
      &c);
  if (c.error)
    std::rethrow_exception(c.error);
  return out;
}

} // namespace quarnex

#endif
