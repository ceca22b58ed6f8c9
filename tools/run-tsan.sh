#!/bin/sh
# Runs R with the ThreadSanitizer runtime preloaded into the R binary alone
# (shells crash with it preloaded, and R drops it for the processes it
# starts): tools/run-tsan.sh <libtsan.so> <R expression>.
#
# The runtime keeps its shadow memory at fixed addresses, and a randomised
# layout now and then puts a mapping where the shadow must go: the run then
# dies with "ThreadSanitizer failed to allocate" or "unexpected memory
# mapping" before any test fails. The tests run with the layout fixed where
# the machine allows it, and a run that dies of the runtime's own mapping
# is run once more; a report of a race, or a failing test, never is.
set -u
tsan_lib=$1
expr=$2
fixed=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed="setarch $(uname -m) -R"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
attempt() {
  { $fixed env LD_PRELOAD="$tsan_lib" "$R_HOME/bin/exec/R" --vanilla -s \
      -e "Sys.unsetenv(\"LD_PRELOAD\"); $expr" 2>&1; echo $? >"$log.status"; } |
    tee "$log"
  status=$(cat "$log.status")
  rm -f "$log.status"
  return "$status"
}
attempt && exit 0
status=$?
if grep -q -e "ThreadSanitizer failed to allocate" \
    -e "ThreadSanitizer: unexpected memory mapping" "$log" &&
  ! grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "The ThreadSanitizer runtime could not map its shadow memory; running once more." >&2
  attempt && exit 0
  status=$?
fi
exit "$status"
