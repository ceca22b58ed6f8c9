# Compiles the package as for macOS, as far as this machine can: every
# src/*.cpp with clang and LLVM's C++ library (libc++, macOS's), with the
# flags of src/Makevars and warnings on, and links them against libc++ and
# R's library with no symbol left undefined. That catches what libc++ lacks
# or includes differently from GNU's libstdc++. It still compiles against
# glibc and defines __GLIBC__, not __APPLE__: the macOS branches are not
# compiled here, so they stay few, each behind a guard naming the platform.
#
# Run from the top of the checkout: make -f tools/macos.mk

CLANGXX ?= clang++

include src/Makevars
include tools/headers.mk

ifneq ($(CXX_STD),CXX17)
$(error src/Makevars asks for $(CXX_STD); this build knows only CXX17)
endif

BUILD := build/macos
R_HOME_DIR := $(shell $(R) RHOME)
OBJECTS := $(patsubst src/%.cpp,$(BUILD)/%.o,$(SOURCES))
# R's CXX17FLAGS on macOS, with every warning an error.
FLAGS := -stdlib=libc++ -std=gnu++17 -O2 -fPIC -Wall -Wextra -Werror

.PHONY: all
all: $(BUILD)/quarnex.so
	@echo "macos: the sources compile and link with clang and libc++"

$(BUILD)/%.o: src/%.cpp | $(BUILD)
	$(CLANGXX) $(FLAGS) $(PKG_CPPFLAGS) $(PKG_CXXFLAGS) $(HEADERS) -MMD -MP -c $< -o $@

-include $(OBJECTS:.o=.d)

$(BUILD)/quarnex.so: $(OBJECTS)
	$(CLANGXX) -stdlib=libc++ -shared -Wl,--no-undefined -o $@ $(OBJECTS) \
	  $(PKG_LIBS) -L$(R_HOME_DIR)/lib -lR

$(BUILD):
	@mkdir -p $@
