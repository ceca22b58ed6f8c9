#!/bin/sh
# Runs each test file under valgrind in an R of its own, `jobs` at a time:
#   R=R VALGRIND="valgrind ..." tools/run-valgrind.sh <jobs> <test directory>
# Valgrind runs a process's threads one at a time on one core, so the suite
# as one process would leave every other core idle; the files run side by
# side instead, the slowest first (the differential tests, small as a file,
# read every case on many engine settings; then by size), and their logs are
# printed in turn. Any file that fails (a test, or an error valgrind counts)
# fails the run.
set -u
jobs=$1
dir=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# shellcheck disable=SC2012
{ ls "$dir"/test-differential.R 2>/dev/null
  ls -S "$dir"/test-*.R | grep -v '/test-differential\.R$'; } |
  xargs -P "$jobs" -I{} sh -c '
  name=$(basename "$1" .R)
  name=${name#test-}
  $R -d "$VALGRIND" --vanilla -s -e "testthat::test_dir(\"$2\", filter = \"^$name\$\", package = \"quarnex\", load_package = \"installed\", stop_on_failure = TRUE)" \
    >"$3/$name.log" 2>&1
  echo $? >"$3/$name.status"
  echo "valgrind: $name done ($(cat "$3/$name.status"))"
' _ {} "$dir" "$out"
status=0
for log in "$out"/*.log; do
  cat "$log"
  if test "$(cat "${log%.log}.status")" != 0; then
    echo "valgrind: $(basename "$log" .log) failed" >&2
    status=1
  fi
done
exit "$status"
