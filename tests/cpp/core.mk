# Builds the engine's core and its unit tests with no R or Rcpp header on
# the include path, so that the compiler refuses an R header in any stage
# that worker threads run, and runs the tests under ASan and UBSan. From the
# top of the checkout: `make test-core`, or `make -f tests/cpp/core.mk run`.

CXX ?= g++
RSCRIPT ?= Rscript
BUILD := build/core

# R only says where the package rapidxmlr keeps its header.
RAPIDXML_DIR := $(shell $(RSCRIPT) -e 'cat(system.file("include", package = "rapidxmlr"))')

include tests/cpp/sources.mk
TEST_SOURCES := $(wildcard tests/cpp/*.cpp)

CORE_FLAGS := -std=c++17 -g -O1 -Wall -Wextra -Werror -pthread -DNDEBUG \
  -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CPPFLAGS := -isystem $(RAPIDXML_DIR) -Isrc

OBJECTS := $(patsubst %,$(BUILD)/src/%.o,$(CORE_SOURCES)) \
  $(patsubst tests/cpp/%.cpp,$(BUILD)/tests/%.o,$(TEST_SOURCES))
RUNNER := $(BUILD)/core_tests

.PHONY: build run

build: $(RUNNER)

$(RUNNER): $(OBJECTS)
	$(CXX) $(CORE_FLAGS) $^ -o $@

$(BUILD)/src/%.o: src/%.cpp
	@test -n "$(RAPIDXML_DIR)" || { echo "rapidxmlr is not installed" >&2; exit 1; }
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(CORE_FLAGS) -MMD -MP -c $< -o $@

$(BUILD)/tests/%.o: tests/cpp/%.cpp
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(CORE_FLAGS) -MMD -MP -c $< -o $@

-include $(OBJECTS:.o=.d)

run: $(RUNNER)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(RUNNER)
