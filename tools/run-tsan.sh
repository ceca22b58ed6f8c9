#!/bin/sh
# Runs R with the ThreadSanitizer runtime preloaded into the R binary alone
# (shells crash with it preloaded, and R drops it for the processes it
# starts):
#   tools/run-tsan.sh <libtsan.so> <test directory>   each test file in an R
#                                                     of its own
#   tools/run-tsan.sh <libtsan.so> <test file>        that file alone
#   tools/run-tsan.sh <libtsan.so> <R expression>
#
# Every call that reads in threads starts and joins threads of its own, so
# the suite starts tens of thousands. Once the runtime has used up its slots
# for threads it resets its shadow memory by mapping it again whole, and on
# some machines that mapping fails ("ThreadSanitizer failed to allocate",
# errno 12) before any test does; a randomised layout can also put a mapping
# where the shadow must go ("unexpected memory mapping"). So each test file
# runs in a process of its own, with the layout fixed where the machine
# allows it, and a process that dies of the runtime's own mapping, with no
# report, is run once more. A report of a race, or a failing test, never is.
set -u
tsan_lib=$1
what=$2
fixed=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed="setarch $(uname -m) -R"
fi
log=$(mktemp)
trap 'rm -f "$log" "$log.status"' EXIT

attempt() {
  # shellcheck disable=SC2086
  { $fixed env LD_PRELOAD="$tsan_lib" "$R_HOME/bin/exec/R" --vanilla -s \
      -e "Sys.unsetenv(\"LD_PRELOAD\"); $1" 2>&1; echo $? >"$log.status"; } |
    tee "$log"
  return "$(cat "$log.status")"
}

run() {
  attempt "$1" && return 0
  status=$?
  if grep -q -e "ThreadSanitizer failed to allocate" \
      -e "ThreadSanitizer: unexpected memory mapping" "$log" &&
    ! grep -q "WARNING: ThreadSanitizer" "$log"; then
    echo "The ThreadSanitizer runtime could not map its shadow memory; running once more." >&2
    attempt "$1" && return 0
    status=$?
  fi
  return "$status"
}

files=""
case $what in
  *.R)
    if test -f "$what"; then
      files=$what
      what=$(dirname "$what")
    fi
    ;;
esac
if test -z "$files"; then
  if ! test -d "$what"; then
    run "$what"
    exit $?
  fi
  files="$what/test-*.R"
fi
# shellcheck disable=SC2086
for file in $files; do
  name=$(basename "$file" .R)
  name=${name#test-}
  run "testthat::test_dir(\"$what\", filter = \"^$name\$\", package = \"quarnex\", load_package = \"installed\", stop_on_failure = TRUE)" ||
    exit $?
done
