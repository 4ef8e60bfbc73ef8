#!/bin/sh
# Makes the host-side link fixture of the tree-removal test: Windows
# programs under Wine cannot create symbolic links, but see host links to
# folders as reparse points. Layout as in fileutil_test.cpp (linkScene).
# There is no link to a file here: Wine shows a host link to a file as the
# file itself, with no reparse attribute anywhere, so no Windows program can
# tell it apart (and Wine's delete then removes the target).
set -eu
base="$1"
# A previous run may have left links behind; rm -rf never follows them.
rm -rf "$base"
mkdir -p "$base/outside/sub" "$base/emptytarget" "$base/tree/a/b/c"
printf 'keep me' > "$base/outside/keep.txt"
printf 'keep me too' > "$base/outside/sub/keep2.txt"
printf '1' > "$base/tree/top.txt"
printf '2' > "$base/tree/a/b/c/deep.txt"
printf '3' > "$base/tree/a/ro.txt"
chmod a-w "$base/tree/a/ro.txt"
ln -s ../../outside "$base/tree/a/link"
ln -s ../emptytarget "$base/tree/emptylink"
