#!/usr/bin/env bash
# Checks the built executable from the outside, under Wine: its version
# output, the usage text and exit codes, and that it is a GUI-subsystem
# program that imports nothing but Windows system libraries.
set -uo pipefail
wine_run="$1" helper="$2" fixture="$3" objdump="$4"
failures=0
check() { # description, condition result
  if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

run() { # args...: sets rc, out, err
  "$wine_run" "$helper" "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
}

usage_first="quillon-tun-helper 1.2.0+dev"
usage_second="usage: quillon-tun-helper version | install [--dev] [--allow-downgrade] [--sid <S-1-...>]... [--keep-pid <n>] | uninstall | serve [--root <dir> --pipe <name>]"
printf '%s\n%s\n' "$usage_first" "$usage_second" >"$tmp/usage"
printf '1.2.0+dev\n' >"$tmp/version"

for args in "version" "version extra"; do
  run $args
  cmp -s "$tmp/out" "$tmp/version"; check "\"$args\" prints exactly 1.2.0+dev and a line feed" $?
  [ "$rc" = 0 ] && [ ! -s "$tmp/err" ]; check "\"$args\" exits 0 with nothing on standard error" $?
done

for args in "" "Version" "VERSION" "frobnicate"; do
  run $args
  [ "$rc" = 2 ]; check "\"$args\" exits 2" $?
  [ ! -s "$tmp/out" ]; check "\"$args\" writes nothing on standard output" $?
  cmp -s "$tmp/err" "$tmp/usage"; check "\"$args\" writes the usage text on standard error" $?
done

run uninstall-not-a-command
[ "$rc" = 2 ]; check "an unknown command exits 2" $?

"$wine_run" "$fixture" >"$tmp/out" 2>/dev/null
printf '1.2.0+f790b351\n' | cmp -s - "$tmp/out"; check "the release manifest gives 1.2.0+f790b351" $?

"$objdump" -p "$helper" >"$tmp/pe"
grep -Eq 'Subsystem[[:space:]]+00000002[[:space:]]+\(Windows GUI\)' "$tmp/pe"; check "GUI subsystem" $?
grep 'DLL Name:' "$tmp/pe" | awk '{print $3}' | sort -u >"$tmp/dlls"
echo "imports: $(tr '\n' ' ' <"$tmp/dlls")"
bad=$(grep -viE '^(kernel32|advapi32|user32|shell32|ole32|bcrypt|ws2_32|mswsock|msvcrt|userenv|ntdll|secur32|crypt32|wtsapi32|psapi|iphlpapi|api-ms-win-[a-z0-9-]+)\.dll$' "$tmp/dlls")
[ -z "$bad" ]; check "imports only Windows system DLLs${bad:+ (not: $bad)}" $?

echo "$failures failed"
[ "$failures" = 0 ]
