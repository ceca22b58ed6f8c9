# make demo   installs what is missing, then flattens the bundled sample
# make test   installs what is missing, then runs the core's C++ tests and
#             the test suite, with the loads into PostgreSQL against a
#             server that the tests start
# make test-core
#             the engine's core built without R and its C++ tests
#             (tests/cpp), under ASan and UBSan
# make check  R CMD check --as-cran, offline and without the PDF manual, on
#             a freshly built tarball with its vignettes
# make check-windows, make check-macos
#             the sources compiled and linked as for Windows (Debian's
#             mingw-w64 g++) and as for macOS (clang and libc++)
# make site   the pkgdown site, into build/site; make check-site opens its
#             pages in headless Chromium and fails on one that is broken
# make bench  the benchmarks against xml2, XML, base R, data.table and C++
#             floors (bench/README.md; QUARNEX_BENCH=quick for a short run);
#             make bench-flatten, make bench-expand and make bench-types run
#             the flattening, the expansion and the typed columns' jobs alone
# make check-valgrind, make check-asan, make check-tsan, make check-gctorture
#             the test suite under valgrind, the test suite against a build
#             with ASan and UBSan, the test suite against a build with
#             ThreadSanitizer, and a set of calls under gctorture
# make fuzz   fuzzes process_xml() with libFuzzer for FUZZ_SECONDS (60) and
#             fails on a finding (fuzz/README.md)
# make fuzz-core
#             fuzzes the engine's core, with no R, for FUZZ_CORE_SECONDS (30)
#
# The package is installed into build/lib, so nothing outside the checkout
# is touched except what tools/install-deps adds: system packages, and
# rapidxmlr (and for the tests, RPostgres and the DBI it needs) from CRAN
# into R's site library.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib
# R's own builds of the package compile its sources in parallel too.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

TESTS := testthat::test_dir("tests/testthat", package = "quarnex", load_package = "installed", stop_on_failure = TRUE)
# Under the memory checkers, cases with inputs of many megabytes or child R
# processes are left out (skip_if_light() in tests/testthat/helper-random.R).
LIGHT := QUARNEX_TEST_LIGHT=true

.PHONY: all deps install demo test test-core check check-windows check-macos site \
  check-site figures bench bench-flatten bench-expand bench-types \
  check-valgrind check-asan check-tsan check-gctorture clean

all: test

deps:
	@sh tools/install-deps

install: deps
	@mkdir -p $(LIB)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

demo: install
	@$(RSCRIPT) tools/demo.R

test-core: deps
	@$(MAKE) --no-print-directory -j$(JOBS) -f tests/cpp/core.mk build
	@$(MAKE) --no-print-directory -f tests/cpp/core.mk run

# The PostgreSQL tests fail, rather than skip, where no server starts.
test: install test-core
	@sh tools/install-deps postgres
	NOT_CRAN=true QUARNEX_TEST_POSTGRES=true $(RSCRIPT) -e '$(TESTS)'

# Offline, the checks that ask CRAN or a time server are left out; the PDF
# manual would need LaTeX. duckdb, which the tests use where it is
# installed, takes long to build and is not needed, and --as-cran asks
# CRAN's list of packages whether a suggested package that is missing is
# orphaned: offline, an empty list stands in for it.
check:
	@sh tools/install-deps check
	@rm -rf build/check && mkdir -p build/check/cran/web/packages
	$(RSCRIPT) -e 'saveRDS(data.frame(Package = character(), Maintainer = character()), "build/check/cran/web/packages/packages.rds")'
	cd build/check && MAKEFLAGS=-j$(JOBS) $(R) CMD build $(CURDIR)
	cd build/check && MAKEFLAGS=-j$(JOBS) _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  _R_CHECK_FORCE_SUGGESTS_=false R_CRAN_WEB=file://$(CURDIR)/build/check/cran \
	  $(R) CMD check --as-cran --no-manual quarnex_*.tar.gz
	@grep '^Status:' build/check/quarnex.Rcheck/00check.log
	@if grep -E '^Status:.*(ERROR|WARNING)' build/check/quarnex.Rcheck/00check.log; then \
	  echo "R CMD check found an ERROR or WARNING"; exit 1; fi

check-windows: deps
	@sh tools/install-deps windows
	@$(MAKE) --no-print-directory -j$(JOBS) -f tools/windows.mk

check-macos: deps
	@sh tools/install-deps macos
	@$(MAKE) --no-print-directory -j$(JOBS) -f tools/macos.mk

# The site is built from the package installed in build/lib. pkgdown would
# ask CRAN and Bioconductor whether they hold the package, which an offline
# build cannot: pkgdown.internet = FALSE leaves that link out.
site: install
	@sh tools/install-deps site
	@rm -rf build/site
	$(RSCRIPT) -e 'options(pkgdown.internet = FALSE); pkgdown::build_site(devel = FALSE, install = FALSE, new_process = FALSE, preview = FALSE)'

check-site: site
	$(RSCRIPT) tools/check-site.R build/site build/site-check

# The bench's plots, copied where pkgdown finds images for the site's
# Performance article (neither bench/ nor the article is in the tarball).
FIGURES := $(patsubst %,man/figures/%.png,engines flatten expand)
figures: $(FIGURES)
man/figures/%.png: bench/results/%.png
	@mkdir -p $(@D)
	cp $< $@

bench: install
	@sh tools/install-deps bench
	$(RSCRIPT) bench/run.R
	@$(MAKE) --no-print-directory figures

bench-flatten: install
	@sh tools/install-deps bench
	$(RSCRIPT) bench/run.R --flatten
	@$(MAKE) --no-print-directory figures

bench-expand: install
	@sh tools/install-deps bench
	$(RSCRIPT) bench/run.R --expand
	@$(MAKE) --no-print-directory figures

bench-types: install
	@sh tools/install-deps bench
	$(RSCRIPT) bench/run.R --types

# Only R's own reports are suppressed (tools/valgrind.supp); any invalid
# access, or a definitely lost block, fails the run.
VALGRIND := valgrind --error-exitcode=1 --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --suppressions=$(CURDIR)/tools/valgrind.supp
# Test files side by side, at most four: each valgrind holds about a GB.
VALGRIND_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); test $$n -gt 4 && n=4; echo $$n)
check-valgrind: install
	@sh tools/install-deps valgrind
	$(LIGHT) R="$(R)" VALGRIND="$(VALGRIND)" sh tools/run-valgrind.sh \
	  $(VALGRIND_JOBS) tests/testthat

# R itself is not instrumented, so the sanitizer runtimes are preloaded; R's
# own allocations are not tracked for leaks.
SANITIZER_LIB := $(CURDIR)/build/sanitize/lib
check-asan: deps
	@rm -rf build/sanitize && mkdir -p $(SANITIZER_LIB)
	cd build/sanitize && $(R) CMD build --no-build-vignettes $(CURDIR)
	R_MAKEVARS_USER=$(CURDIR)/tools/sanitizers.mk $(R) CMD INSTALL --no-test-load --library=$(SANITIZER_LIB) build/sanitize/quarnex_*.tar.gz
	$(LIGHT) ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
	  R_LIBS=$(SANITIZER_LIB) $(RSCRIPT) -e '$(TESTS)'

# ThreadSanitizer on the tests, which run both operations on threads. R is not
# instrumented, so the runtime is preloaded into the R binary alone
# (tools/run-tsan.sh says how, and why the layout is fixed). Only R's own
# reports may be suppressed (tools/tsan.supp); any report fails the run.
TSAN_LIB := $(CURDIR)/build/tsan/lib
# A test directory (each file in an R of its own), one test file, or an R
# expression.
TSAN_TESTS ?= tests/testthat
check-tsan: deps
	@sh tools/install-deps tsan
	@rm -rf build/tsan && mkdir -p $(TSAN_LIB)
	cd build/tsan && $(R) CMD build --no-build-vignettes $(CURDIR)
	R_MAKEVARS_USER=$(CURDIR)/tools/tsan.mk $(R) CMD INSTALL --no-test-load --library=$(TSAN_LIB) build/tsan/quarnex_*.tar.gz
	$(LIGHT) NOT_CRAN=true TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tools/tsan.supp" \
	  R_LIBS=$(TSAN_LIB) $(R) CMD sh tools/run-tsan.sh \
	  "$$(gcc -print-file-name=libtsan.so)" '$(TSAN_TESTS)'

check-gctorture: install
	$(RSCRIPT) tools/gctorture.R

# fuzz/fuzz.mk builds the harness into build/fuzz, after fuzz/install-deps
# has checked for clang's fuzzer runtimes, and runs it.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	@$(MAKE) --no-print-directory -f fuzz/fuzz.mk run FUZZ_SECONDS=$(FUZZ_SECONDS)

FUZZ_CORE_SECONDS ?= 30
.PHONY: fuzz-core
fuzz-core: deps
	@$(MAKE) --no-print-directory -j$(JOBS) -f fuzz/core.mk build
	@$(MAKE) --no-print-directory -f fuzz/core.mk run FUZZ_SECONDS=$(FUZZ_CORE_SECONDS)

clean:
	rm -rf build
	rm -f src/*.o src/*.so src/*.dll
