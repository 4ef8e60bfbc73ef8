#!/usr/bin/env bash
# The main job: builds the Windows executables and shows the helper working
# under Wine: a console run of the service with a demo root folder and pipe
# inside build/, asked by the diagnostics client, then stopped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"${QUILLON_JOBS:-2}" --target quillon-tun-helper quillon-tun-diag
export WINEPREFIX="$here/build/windows/wineprefix" WINEDEBUG=-all QUILLON_BUILD_DIR="$here/build/windows"
exe="build/windows/src/cmd/quillon-tun-helper.exe"
diag="build/windows/tools/diag/quillon-tun-diag.exe"
helper_pid=""
cleanup() {
  if [ -n "$helper_pid" ] && kill -0 "$helper_pid" 2>/dev/null; then kill "$helper_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

# End a server left from an earlier run, make the prefix, then keep one Wine
# server (and Wine's own system processes) for the whole demo.
wineserver -k >/dev/null 2>&1 || true
cmake/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
timeout 60 wineserver -w || true
wineserver -p || true
cmake/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true

echo "== quillon-tun-helper.exe version"
cmake/wine-run.sh "$exe" version
echo "== quillon-tun-helper.exe (no command): usage on standard error, exit code 2"
set +e
cmake/wine-run.sh "$exe"
echo "exit code: $?"
set -e

# The demo's root folder and pipe. Wine sees the host's / as drive Z:.
demo_root="$here/build/windows/demo-root"
rm -rf "$demo_root"
win_root="Z:${demo_root//\//\\}"
pipe='\\.\pipe\quillon-tun-helper-demo'

echo "== quillon-tun-helper.exe serve --root $win_root --pipe $pipe (console run)"
cmake/wine-run.sh "$exe" serve --root "$win_root" --pipe "$pipe" 2>"$here/build/windows/demo-stderr.txt" &
helper_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$demo_root/helper.log" 2>/dev/null && break
  kill -0 "$helper_pid" 2>/dev/null || { echo "the helper ended early:"; cat "$here/build/windows/demo-stderr.txt"; exit 1; }
  sleep 0.1
done

for cmd in version status cleanup; do
  echo "== quillon-tun-diag.exe --pipe $pipe $cmd"
  cmake/wine-run.sh "$diag" --pipe "$pipe" "$cmd"
done

# Stopping: a console run ends on Ctrl+C or Ctrl+Break. Wine does not
# deliver console interrupts to the helper (a GUI-subsystem program with no
# console window of its own), so the demo ends the helper's process instead.
echo "== stopping the helper (ending its process: Wine cannot deliver Ctrl+C to it)"
kill "$helper_pid" 2>/dev/null || true
wait "$helper_pid" 2>/dev/null || true
helper_pid=""

echo "== tail of $demo_root/helper.log"
tail -n 20 "$demo_root/helper.log"
