# Builds the fuzz target of the engine's core in build/fuzz/core and runs
# it. No R is embedded: the core compiles without R's headers, and R only
# says where rapidxmlr keeps its header. The top-level `make fuzz-core`
# calls `run`; run it from the top of the checkout:
#
#   make -f fuzz/core.mk build    only the target
#   make -f fuzz/core.mk run      fuzz for FUZZ_SECONDS, fail on a finding

CLANGXX ?= clang++-14
RSCRIPT ?= Rscript
FUZZ_SECONDS ?= 30
FUZZ_MAX_LEN ?= 16384
FUZZ_TIMEOUT ?= 20
FUZZ_FLAGS ?=

BUILD := build/fuzz/core
FUZZER := $(BUILD)/core_fuzzer

RAPIDXML_DIR := $(shell $(RSCRIPT) -e 'cat(system.file("include", package = "rapidxmlr"))')
CPPFLAGS := -isystem $(RAPIDXML_DIR) -Isrc -Itests/cpp -DNDEBUG
SANITIZERS := address,undefined
FLAGS := -std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror \
  -pthread -fsanitize=$(SANITIZERS) -fno-sanitize-recover=all

include tests/cpp/sources.mk
OBJECTS := $(patsubst %,$(BUILD)/src/%.o,$(CORE_SOURCES)) $(BUILD)/core_fuzzer.o

export ASAN_OPTIONS := detect_leaks=1:$(ASAN_OPTIONS)
export UBSAN_OPTIONS := print_stacktrace=1:$(UBSAN_OPTIONS)

.PHONY: toolchain build run

toolchain:
	@CLANGXX=$(CLANGXX) sh fuzz/install-deps

build: $(FUZZER)

$(FUZZER): $(OBJECTS)
	$(CLANGXX) $(FLAGS) $^ -o $@ -fsanitize=fuzzer,$(SANITIZERS)

$(BUILD)/src/%.o: src/%.cpp | toolchain
	@test -n "$(RAPIDXML_DIR)" || { echo "rapidxmlr is not installed" >&2; exit 1; }
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(FLAGS) -fsanitize=fuzzer-no-link -MMD -MP -c $< -o $@

$(BUILD)/core_fuzzer.o: fuzz/core_fuzzer.cpp | toolchain
	@mkdir -p $(@D)
	$(CLANGXX) $(CPPFLAGS) $(FLAGS) -fsanitize=fuzzer-no-link -MMD -MP -c $< -o $@

-include $(OBJECTS:.o=.d)

# New inputs go to build/fuzz/core/corpus; the seeds of the other harness
# in fuzz/corpus are texts too, and are only read.
run: $(FUZZER)
	@mkdir -p $(BUILD)/corpus $(BUILD)/artifacts
	$(FUZZER) -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) \
	  -timeout=$(FUZZ_TIMEOUT) -dict=fuzz/xml.dict \
	  -artifact_prefix=$(BUILD)/artifacts/ -print_final_stats=1 $(FUZZ_FLAGS) \
	  $(BUILD)/corpus fuzz/corpus \
	  || { echo "make fuzz-core: a finding; the input is in $(BUILD)/artifacts" >&2; exit 1; }
