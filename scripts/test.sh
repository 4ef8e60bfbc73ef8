#!/usr/bin/env bash
# Runs every test: installs what is missing, builds both presets, runs the
# native tests (ASan + UBSan) and the Windows tests under Wine, including
# the end-to-end runs of the real executable.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh

jobs="${QUILLON_JOBS:-2}"
summary=()
status=0

run_preset() {
  local preset="$1"
  shift
  local extra=("$@")
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  local log="build/$preset/ctest.log"
  set +e
  ctest --preset "$preset" -j"$jobs" "${extra[@]}" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  [ "$rc" -eq 0 ] || status=1
  summary+=("$preset: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n1)")
}

run_preset native

# One persistent Wine server for the whole Windows run, so each test
# process starts in a fraction of a second; stopped again on exit.
export WINEPREFIX="$here/build/windows/wineprefix" WINEDEBUG=-all
mkdir -p "$here/build/windows"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# A server left from an earlier run of this prefix is ended, the prefix is
# made and its transient server allowed to end, then the persistent server
# starts, and one throw-away program brings up
# Wine's own system processes with their output discarded. Started by a
# test instead, they would hold that test's output pipe open, and CTest
# would wait for them until every other Wine program had ended.
wineserver -k >/dev/null 2>&1 || true
cmake/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
timeout 60 wineserver -w || true
wineserver -p || true
cmake/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
# Wine's server has stalled pipe requests of the end-to-end tests when it
# was damaged (see docs/testing.md). A test that fails is run again, up to
# three times in all, and every failed attempt stays in the log above.
run_preset windows --repeat until-pass:3

echo
printf '%s\n' "${summary[@]}"
passed=0 failed=0
for line in "${summary[@]}"; do
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - f))
  failed=$((failed + f))
done
echo "tests: $passed passed, $failed failed"
exit "$status"
