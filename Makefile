# make demo   installs what is missing, then flattens the bundled sample
# make test   installs what is missing, then runs the test suite
# make check  R CMD check --no-manual on a freshly built tarball
# make bench  the benchmarks against xml2 (bench/README.md)
# make valgrind, make sanitize
#             the test suite under valgrind, or built with ASan and UBSan
# make fuzz   fuzzes process_xml() with libFuzzer for FUZZ_SECONDS (60) and
#             fails on a finding (fuzz/README.md)
#
# The package is installed into build/lib, so nothing outside the checkout
# is touched except the system packages tools/install-deps adds.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

TESTS := testthat::test_dir("tests/testthat", package = "quarnex", load_package = "installed", stop_on_failure = TRUE)

.PHONY: all deps install demo test check bench valgrind sanitize clean

all: test

deps:
	@sh tools/install-deps

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-multiarch --library=$(LIB) .

demo: install
	@$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) -e '$(TESTS)'

check: deps
	@rm -rf build/check && mkdir -p build/check
	cd build/check && $(R) CMD build --no-build-vignettes $(CURDIR)
	cd build/check && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual quarnex_*.tar.gz
	@if grep -E '^Status:.*(ERROR|WARNING)' build/check/quarnex.Rcheck/00check.log; then \
	  echo "R CMD check found an ERROR or WARNING"; exit 1; fi

bench: install
	@sh tools/install-deps bench
	$(RSCRIPT) bench/run.R

valgrind: install
	@command -v valgrind >/dev/null || { echo "make valgrind needs valgrind (Debian: apt-get install valgrind)"; exit 1; }
	$(R) -d "valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite" --vanilla -s -e '$(TESTS)'

# R itself is not instrumented, so the sanitizer runtimes are preloaded; R's
# own allocations are not tracked for leaks.
SANITIZER_LIB := $(CURDIR)/build/sanitize/lib
sanitize: deps
	@rm -rf build/sanitize && mkdir -p $(SANITIZER_LIB)
	cd build/sanitize && $(R) CMD build --no-build-vignettes $(CURDIR)
	R_MAKEVARS_USER=$(CURDIR)/tools/sanitizers.mk $(R) CMD INSTALL --no-test-load --library=$(SANITIZER_LIB) build/sanitize/quarnex_*.tar.gz
	ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
	  R_LIBS=$(SANITIZER_LIB) $(RSCRIPT) -e '$(TESTS)'

# fuzz/fuzz.mk builds the harness into build/fuzz, after fuzz/install-deps
# has checked for clang's fuzzer runtimes, and runs it.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	@$(MAKE) --no-print-directory -f fuzz/fuzz.mk run FUZZ_SECONDS=$(FUZZ_SECONDS)

clean:
	rm -rf build
	sh cleanup
