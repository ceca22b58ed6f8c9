# Builds the package's DLL as Rtools would, as far as this machine can: every
# src/*.cpp compiled with Debian's mingw-w64 g++ (posix threads) with the
# flags of src/Makevars.win and warnings on, then linked into quarnex.dll.
# R's symbols are left to an import library of R.dll made with dlltool from
# the symbols libR.so exports; every other symbol must resolve from mingw's
# runtime, so a call that Windows lacks fails the link. The DLL may import
# only from R.dll and from DLLs that every Windows has, as with Rtools, whose
# C++ runtime and threads are linked in statically.
#
# What this cannot see: Debian's mingw targets msvcrt.dll where Rtools
# targets the UCRT; R's headers here are Linux's (Rconfig.h and all); and
# whether each R symbol is part of R's API is for R CMD check to say.
#
# Run from the top of the checkout: make -f tools/windows.mk

MINGW ?= x86_64-w64-mingw32
WIN_CXX ?= $(MINGW)-g++-posix
DLLTOOL ?= $(MINGW)-dlltool
OBJDUMP ?= $(MINGW)-objdump

# What Rtools' Makeconf sets for the Makevars.win to use.
SHLIB_PTHREAD_FLAGS := -pthread
include src/Makevars.win
include tools/headers.mk

ifneq ($(CXX_STD),CXX17)
$(error src/Makevars.win asks for $(CXX_STD); this build knows only CXX17)
endif

BUILD := build/windows
R_SHARED_LIB := $(shell $(R) RHOME)/lib/libR.so
OBJECTS := $(patsubst src/%.cpp,$(BUILD)/%.o,$(SOURCES))
# Rtools' CXX17FLAGS, with every warning an error.
FLAGS := -std=gnu++17 -O2 -Wall -Wextra -Werror -mfpmath=sse -msse2 \
  -mstackrealign
# The DLLs every Windows has, besides R's own.
SYSTEM_DLLS := KERNEL32.dll msvcrt.dll

.PHONY: all
all: $(BUILD)/quarnex.dll
	@$(OBJDUMP) -p $< > $(BUILD)/quarnex.dll.txt
	@grep -q '\bR_init_quarnex$$' $(BUILD)/quarnex.dll.txt || \
	  { echo "windows: quarnex.dll does not export R_init_quarnex" >&2; exit 1; }
	@imported=$$(sed -n 's/^[[:space:]]*DLL Name: //p' $(BUILD)/quarnex.dll.txt); \
	  for dll in $$imported; do \
	    case " R.dll $(SYSTEM_DLLS) " in \
	    *" $$dll "*) ;; \
	    *) echo "windows: quarnex.dll imports from $$dll, which Windows does not have" >&2; exit 1 ;; \
	    esac; \
	  done; \
	  echo "windows: quarnex.dll links; it imports from" $$imported

$(BUILD)/%.o: src/%.cpp | $(BUILD)
	$(WIN_CXX) $(FLAGS) $(PKG_CPPFLAGS) $(PKG_CXXFLAGS) $(HEADERS) -MMD -MP -c $< -o $@

-include $(OBJECTS:.o=.d)

# Functions are exported as code; variables (R_NilValue and the like, which
# R's headers declare dllimport on Windows) as DATA.
$(BUILD)/R.def: $(R_SHARED_LIB) | $(BUILD)
	@test -f $< || { echo "windows: $< not found: R was not built as a shared library" >&2; exit 1; }
	{ echo "LIBRARY R.dll"; echo "EXPORTS"; \
	  nm -D --defined-only $< | awk '$$2 ~ /^[TtWi]$$/ { print $$3 } \
	    $$2 ~ /^[BbDdRrGgSsVv]$$/ { print $$3 " DATA" }'; } > $@

$(BUILD)/libR.dll.a: $(BUILD)/R.def
	$(DLLTOOL) --input-def $< --dllname R.dll --output-lib $@

$(BUILD)/quarnex.dll: $(OBJECTS) $(BUILD)/libR.dll.a
	$(WIN_CXX) -shared -static -o $@ $(OBJECTS) $(PKG_LIBS) $(BUILD)/libR.dll.a

$(BUILD):
	@mkdir -p $@
