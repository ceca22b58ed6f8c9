# Builds the libFuzzer harness for process_xml() in build/fuzz and runs it.
# The top-level `make fuzz` calls `run`; run it from the top of the checkout:
#
#   make -f fuzz/fuzz.mk build    only the harness
#   make -f fuzz/fuzz.mk run      fuzz for FUZZ_SECONDS, fail on a finding
#   make -f fuzz/fuzz.mk merge    minimise the corpus into build/fuzz/merged
#   make -f fuzz/fuzz.mk coverage line coverage of src/ by the corpus
#   make -f fuzz/fuzz.mk tsan     fuzz a ThreadSanitizer build for FUZZ_SECONDS
#
# The harness compiles the package's own src/*.cpp where they are, with the
# preprocessor flags of src/Makevars and rapidxmlr's header, so it fuzzes
# the library as it is.

CLANGXX ?= clang++-14
R ?= R
RSCRIPT ?= Rscript
FUZZ_SECONDS ?= 60
FUZZ_MAX_LEN ?= 65536
# Seconds one input may take before it counts as a hang.
FUZZ_TIMEOUT ?= 20
# More libFuzzer flags, e.g. FUZZ_FLAGS=-seed=1.
FUZZ_FLAGS ?=

BUILD := build/fuzz
FUZZER := $(BUILD)/process_xml_fuzzer

R_HOME_DIR := $(shell $(R) RHOME)
R_INCLUDE := $(patsubst -I%,-isystem %,$(shell $(R) CMD config --cppflags))
# libR.so already names its OpenMP runtime; clang's -fopenmp would want its own.
R_LIBS_FLAGS := $(filter-out -fopenmp,$(shell $(R) CMD config --ldflags))
RCPP_INCLUDE := $(shell $(RSCRIPT) -e 'cat(system.file("include", package = "Rcpp"))')
RAPIDXML_DIR := $(shell $(RSCRIPT) -e 'cat(system.file("include", package = "rapidxmlr"))')
PKG_CPPFLAGS := $(shell sed -n 's/^PKG_CPPFLAGS *= *//p' src/Makevars)

CPPFLAGS := $(R_INCLUDE) -isystem $(RCPP_INCLUDE) -isystem $(RAPIDXML_DIR) \
  $(PKG_CPPFLAGS) -DFUZZ_R_HOME='"$(R_HOME_DIR)"'
SANITIZERS := address,undefined
HARNESS_FLAGS := -std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra \
  -fsanitize=$(SANITIZERS) -fno-sanitize-recover=all
# Only the library is instrumented for coverage: the harness's own branches
# would only add noise to what libFuzzer counts as new.
CXXFLAGS := $(HARNESS_FLAGS) -fsanitize=fuzzer-no-link
LDFLAGS := -fsanitize=fuzzer,$(SANITIZERS) -pthread $(R_LIBS_FLAGS) \
  -Wl,-rpath,$(R_HOME_DIR)/lib

LIBRARY_SOURCES := $(wildcard src/*.cpp)
OBJECTS := $(patsubst src/%.cpp,$(BUILD)/src/%.o,$(LIBRARY_SOURCES)) \
  $(BUILD)/process_xml_fuzzer.o

# Leaks: R keeps every object it allocates reachable, so LeakSanitizer
# reports only memory that C++ code lost. libFuzzer's check after each input
# is off, as it would scan R's whole heap after most inputs; the harness scans
# every few thousand inputs instead, and once more at exit.
export ASAN_OPTIONS := detect_leaks=1:$(ASAN_OPTIONS)
export UBSAN_OPTIONS := print_stacktrace=1:$(UBSAN_OPTIONS)
export R_HOME := $(R_HOME_DIR)

.PHONY: toolchain build run merge coverage tsan

toolchain:
	@CLANGXX=$(CLANGXX) sh fuzz/install-deps

build: $(FUZZER)

$(FUZZER): $(OBJECTS)
	$(CLANGXX) $(HARNESS_FLAGS) $^ -o $@ $(LDFLAGS)

$(BUILD)/src/%.o: src/%.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(CXXFLAGS) -MMD -MP -c $< -o $@

$(BUILD)/process_xml_fuzzer.o: fuzz/process_xml_fuzzer.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(HARNESS_FLAGS) -MMD -MP -c $< -o $@

-include $(OBJECTS:.o=.d)

# New inputs go to build/fuzz/corpus; fuzz/corpus holds the seeds and is
# only read. A finding is saved under build/fuzz/artifacts and fails the run.
run: $(FUZZER)
	@mkdir -p $(BUILD)/corpus $(BUILD)/artifacts
	$(FUZZER) -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) \
	  -timeout=$(FUZZ_TIMEOUT) -detect_leaks=0 -dict=fuzz/xml.dict \
	  -artifact_prefix=$(BUILD)/artifacts/ -print_final_stats=1 $(FUZZ_FLAGS) \
	  $(BUILD)/corpus fuzz/corpus \
	  || { echo "make fuzz: a finding; the input is in $(BUILD)/artifacts" >&2; exit 1; }

merge: $(FUZZER)
	@rm -rf $(BUILD)/merged && mkdir -p $(BUILD)/merged
	$(FUZZER) -merge=1 -max_len=$(FUZZ_MAX_LEN) -timeout=$(FUZZ_TIMEOUT) -detect_leaks=0 \
	  $(BUILD)/merged $(BUILD)/corpus fuzz/corpus

# A second build, without sanitizers, that records which lines of src/ the
# corpus reaches.
LLVM_PROFDATA ?= llvm-profdata-14
LLVM_COV ?= llvm-cov-14
COVERAGE := $(BUILD)/coverage
COVERAGE_FLAGS := -std=c++17 -g -O1 -fsanitize=fuzzer-no-link \
  -fprofile-instr-generate -fcoverage-mapping
COVERAGE_OBJECTS := $(patsubst $(BUILD)/%,$(COVERAGE)/%,$(OBJECTS))

$(COVERAGE)/process_xml_fuzzer: $(COVERAGE_OBJECTS)
	$(CLANGXX) $(COVERAGE_FLAGS) $^ -o $@ -fsanitize=fuzzer -pthread $(R_LIBS_FLAGS) \
	  -Wl,-rpath,$(R_HOME_DIR)/lib

$(COVERAGE)/src/%.o: src/%.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(COVERAGE_FLAGS) -MMD -MP -c $< -o $@

$(COVERAGE)/process_xml_fuzzer.o: fuzz/process_xml_fuzzer.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(COVERAGE_FLAGS) -MMD -MP -c $< -o $@

-include $(COVERAGE_OBJECTS:.o=.d)

coverage: $(COVERAGE)/process_xml_fuzzer
	@mkdir -p $(BUILD)/corpus
	@rm -f $(COVERAGE)/*.profraw
	LLVM_PROFILE_FILE=$(CURDIR)/$(COVERAGE)/corpus.profraw $< -runs=0 \
	  -max_len=$(FUZZ_MAX_LEN) -detect_leaks=0 $(BUILD)/corpus fuzz/corpus
	$(LLVM_PROFDATA) merge -sparse $(COVERAGE)/corpus.profraw -o $(COVERAGE)/corpus.profdata
	$(LLVM_COV) report $< -instr-profile=$(COVERAGE)/corpus.profdata $(LIBRARY_SOURCES)
	@echo "line by line: $(LLVM_COV) show $< -instr-profile=$(COVERAGE)/corpus.profdata $(LIBRARY_SOURCES)"

# A build with ThreadSanitizer in place of ASan and UBSan (the two cannot be
# combined), for the engine's worker threads: the inputs whose header asks
# for several threads and small batches share the work out among them. R
# itself runs on one thread, so that it is not instrumented costs nothing.
# libFuzzer's coverage counters are plain bytes that every thread bumps, so
# in the library they would make a race of every function the workers run:
# only the harness, which runs on one thread at a time, counts coverage here.
# The harness itself is not built for ThreadSanitizer, whose shadow call
# stack the model's parse of a text nested tens of thousands of levels deep
# overflows, and which it does not need: it shares nothing with the workers.
# The guidance is weak; the run starts from the corpus the main build grew.
# A race stops the run like any other finding. ThreadSanitizer keeps
# memory it never gives back, all counted in the process's size: a 20-minute
# run reached 5 GB, far past libFuzzer's default limit of 2 GB for an input
# that is out of memory. The R heap does not grow so: under ASan with its
# quarantine off, 9600 runs of 400 inputs took 333 MB against 297 MB for
# 2400. Runs much longer than 20 minutes may need FUZZ_FLAGS=-rss_limit_mb=...
TSAN := $(BUILD)/tsan
TSAN_FLAGS := -std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra \
  -fsanitize=thread
TSAN_OBJECTS := $(patsubst $(BUILD)/%,$(TSAN)/%,$(OBJECTS))

$(TSAN)/process_xml_fuzzer: $(TSAN_OBJECTS)
	$(CLANGXX) $(TSAN_FLAGS) $^ -o $@ -fsanitize=fuzzer,thread -pthread \
	  $(R_LIBS_FLAGS) -Wl,-rpath,$(R_HOME_DIR)/lib

$(TSAN)/src/%.o: src/%.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(TSAN_FLAGS) -MMD -MP -c $< -o $@

$(TSAN)/process_xml_fuzzer.o: fuzz/process_xml_fuzzer.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(filter-out -fsanitize=thread,$(TSAN_FLAGS)) \
	  -fsanitize=fuzzer-no-link -MMD -MP -c $< -o $@

-include $(TSAN_OBJECTS:.o=.d)

tsan: $(TSAN)/process_xml_fuzzer
	@mkdir -p $(BUILD)/corpus $(TSAN)/artifacts
	TSAN_OPTIONS=halt_on_error=1:$(TSAN_OPTIONS) $< \
	  -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) \
	  -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=8192 -detect_leaks=0 -dict=fuzz/xml.dict \
	  -artifact_prefix=$(TSAN)/artifacts/ -print_final_stats=1 $(FUZZ_FLAGS) \
	  $(BUILD)/corpus fuzz/corpus \
	  || { echo "fuzz tsan: a finding; the input is in $(TSAN)/artifacts" >&2; exit 1; }
