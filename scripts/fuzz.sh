#!/usr/bin/env bash
# Builds and runs one libFuzzer target under ASan/UBSan:
#   scripts/fuzz.sh <target> [seconds] [extra libFuzzer options...]
# e.g. scripts/fuzz.sh read_request_fuzz 600
# The corpus lives in build/fuzz/corpus/<target>; crashes are written there too.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...]}"
seconds="${2:-60}"
shift $(( $# >= 2 ? 2 : 1 ))
bash "$here/scripts/setup.sh"
# libFuzzer needs clang; Debian 12's clang 16 with its runtime is enough.
need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then s=(); else s=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${s[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
fi
cd "$here"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 --target "$target"
bin="$(find build/fuzz -type f -name "$target" -perm -u+x | head -n1)"
corpus="build/fuzz/corpus/$target"
mkdir -p "$corpus"
exec "$bin" -max_total_time="$seconds" -artifact_prefix="$corpus/" "$@" "$corpus"
