# The headers the package compiles against, for the builds of tools/windows.mk
# and tools/macos.mk: R's own, and those of every package under LinkingTo in
# DESCRIPTION, each as a system directory so that only warnings from the
# package's own sources count.
R ?= R
RSCRIPT ?= Rscript
R_INCLUDE := $(patsubst -I%,-isystem %,$(shell $(R) CMD config --cppflags))
LINKING_TO_INCLUDE := $(shell $(RSCRIPT) -e 'linking <- read.dcf("DESCRIPTION", "LinkingTo")[1, 1]; packages <- sub("[[:space:]].*", "", trimws(strsplit(linking, ",")[[1]])); cat(paste("-isystem", file.path(find.package(packages), "include")))')
HEADERS := $(R_INCLUDE) $(LINKING_TO_INCLUDE)
SOURCES := $(wildcard src/*.cpp)
