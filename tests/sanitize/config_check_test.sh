#!/usr/bin/env bash
# Runs quillon-config-check from the outside (under Wine for the Windows
# build): filtered bytes on standard output with exit 0, refusals on
# standard error with exit 1, the --controller report, and bytes passed
# through unchanged (CR LF included) from a file and from standard input.
set -uo pipefail
runner="$1" tool="$2"
failures=0
check() { # description, condition result
  if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
run() { # args...: sets rc; output in $tmp/out and $tmp/err
  if [ -n "$runner" ]; then "$runner" "$tool" "$@" >"$tmp/out" 2>"$tmp/err"; else "$tool" "$@" >"$tmp/out" 2>"$tmp/err"; fi
  rc=$?
  tr -d '\r' <"$tmp/err" >"$tmp/err.txt"  # the Windows C runtime may end stderr lines in CR LF
}
runin() { # file, args...: like run with standard input from the file
  local f="$1"; shift
  if [ -n "$runner" ]; then "$runner" "$tool" "$@" <"$f" >"$tmp/out" 2>"$tmp/err"; else "$tool" "$@" <"$f" >"$tmp/out" 2>"$tmp/err"; fi
  rc=$?
  tr -d '\r' <"$tmp/err" >"$tmp/err.txt"
}

printf 'port: 7890\r\nexternal-controller: 0.0.0.0:9090\r\nsecret: s3cr3t-0123456789abc\r\ntun:\r\n  enable: true\r\n  stack: system\r\nmode: rule\r\n' >"$tmp/cfg.yaml"
printf 'port: 7890\r\nmode: rule\r\ntun: {"enable":true,"stack":"gvisor"}\n' >"$tmp/want"

run "$tmp/cfg.yaml"
[ "$rc" = 0 ]; check "a configuration that needs filtering exits 0" $?
cmp -s "$tmp/out" "$tmp/want"; check "the filtered bytes are written exactly (CR LF kept, appended line in LF)" $?
[ ! -s "$tmp/err" ]; check "nothing on standard error without --controller" $?

runin "$tmp/cfg.yaml" --controller -
[ "$rc" = 0 ]; check "standard input with --controller exits 0" $?
cmp -s "$tmp/out" "$tmp/want"; check "standard input gives the same bytes" $?
printf 'controller: 127.0.0.1:9090 (configured "0.0.0.0:9090")\nsecret: found\n' | cmp -s - "$tmp/err.txt"
check "--controller reports the listen address and that a secret was found" $?
! grep -q 's3cr3t' "$tmp/out" "$tmp/err"; check "the secret itself is never printed" $?

printf 'a: 1\r\nb: [1, 2]\r\n# end' >"$tmp/plain.yaml"
run "$tmp/plain.yaml" --controller
cmp -s "$tmp/out" "$tmp/plain.yaml"; check "a configuration with nothing to cut comes back byte for byte" $?
printf 'controller: none\nsecret: not found\n' | cmp -s - "$tmp/err.txt"; check "--controller with neither key" $?

printf 'external-controller: :9090\nsecret: short\n' >"$tmp/short.yaml"
run --controller "$tmp/short.yaml"
[ "$rc" = 0 ] && [ ! -s "$tmp/out" ]; check "a short secret still filters (the proxy refuses it later)" $?
grep -qx 'controller: error: the controller secret must be at least 16 characters' "$tmp/err.txt"
check "--controller reports the short secret" $?

printf '123: a\n' >"$tmp/bad.yaml"
run "$tmp/bad.yaml"
[ "$rc" = 1 ]; check "a refused configuration exits 1" $?
[ ! -s "$tmp/out" ]; check "a refusal writes nothing on standard output" $?
printf 'config: top-level key "123" is not a plain string\n' | cmp -s - "$tmp/err.txt"; check "the refusal message is on standard error" $?

run "$tmp/does-not-exist.yaml"
[ "$rc" = 1 ] && grep -q '^error: cannot read' "$tmp/err.txt"; check "a missing file exits 1 with an error" $?

run --bogus
[ "$rc" = 2 ]; check "an unknown option exits 2" $?

echo "$failures failed"
[ "$failures" = 0 ]
