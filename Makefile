# make demo   installs what is missing, then flattens the bundled sample
# make test   installs what is missing, then runs the test suite
# make check  R CMD check --no-manual on a freshly built tarball
# make bench  the benchmarks against xml2 (bench/README.md)
#
# The package is installed into build/lib, so nothing outside the checkout
# is touched except the system packages tools/install-deps adds.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: all deps install demo test check bench clean

all: test

deps:
	@sh tools/install-deps

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-multiarch --library=$(LIB) .

demo: install
	@$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "quarnex", load_package = "installed", stop_on_failure = TRUE)'

check: deps
	@rm -rf build/check && mkdir -p build/check
	cd build/check && $(R) CMD build --no-build-vignettes $(CURDIR)
	cd build/check && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual quarnex_*.tar.gz
	@if grep -E '^Status:.*(ERROR|WARNING)' build/check/quarnex.Rcheck/00check.log; then \
	  echo "R CMD check found an ERROR or WARNING"; exit 1; fi

bench: install
	@sh tools/install-deps bench
	$(RSCRIPT) bench/run.R

clean:
	rm -rf build
	sh cleanup
