#!/usr/bin/env bash
# Installs every build and test dependency from Debian's repositories.
# Idempotent and non-interactive: packages already present are not touched,
# and the libyaml source package is fetched only once per checkout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  cmake ninja-build g++
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64
  libyaml-dev nlohmann-json3-dev libboost1.74-dev libssl-dev
  googletest libgtest-dev libbenchmark-dev
  dpkg-dev
)

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# libyaml's source is built by our CMake for the Windows target; it comes from
# Debian's source package, so a deb-src entry is derived from the machine's own
# apt sources (no mirror is named in this repository).
need_src=0
[ -f "$here/third_party/libyaml-src/CMakeLists.txt" ] || need_src=1
if [ "$need_src" -eq 1 ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | sudo_ tee /etc/apt/sources.list.d/quillon-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | sudo_ tee /etc/apt/sources.list.d/quillon-deb-src.list >/dev/null
  fi
fi

if [ "${#missing[@]}" -gt 0 ] || [ "$need_src" -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_ apt-get update -q
  if [ "${#missing[@]}" -gt 0 ]; then
    sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

if [ "$need_src" -eq 1 ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get source -q libyaml >/dev/null)
  src="$(find "$tmp" -maxdepth 1 -mindepth 1 -type d -name 'libyaml-*' | head -n1)"
  [ -n "$src" ] || { echo "setup: libyaml source package not found" >&2; exit 1; }
  mkdir -p "$here/third_party"
  rm -rf "$here/third_party/libyaml-src"
  mv "$src" "$here/third_party/libyaml-src"
  rm -rf "$tmp"
fi
