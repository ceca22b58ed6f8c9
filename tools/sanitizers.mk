# Compiler flags for `make check-asan`: AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report.
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
