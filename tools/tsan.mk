# Compiler flags for `make check-tsan`: ThreadSanitizer.
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=thread
LDFLAGS = -fsanitize=thread
