#!/usr/bin/env bash
# The main job: builds the Windows executable and shows it working under Wine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"${QUILLON_JOBS:-2}" --target quillon-tun-helper
export WINEPREFIX="$here/build/windows/wineprefix" WINEDEBUG=-all QUILLON_BUILD_DIR="$here/build/windows"
exe="build/windows/src/cmd/quillon-tun-helper.exe"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

echo "== quillon-tun-helper.exe version"
cmake/wine-run.sh "$exe" version
echo "== quillon-tun-helper.exe (no command): usage on standard error, exit code 2"
set +e
cmake/wine-run.sh "$exe"
echo "exit code: $?"
set -e
