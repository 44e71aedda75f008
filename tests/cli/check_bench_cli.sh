#!/bin/sh
# vorel bench: a run of each backend, the comparison, JSON output and errors.
# usage: check_bench_cli.sh VOREL_BINARY ONNX_MODEL_DIR GGUF_FILE
set -u
vorel=$1
model=$2
gguf=$3
fail() { echo "FAIL: $*"; exit 1; }

out=$("$vorel" bench "$model" --corpus short --threads 1 --batch-size 5) || fail "onnx bench exited $?"
printf '%s\n' "$out" | head -1 | grep -q "docs/s" || fail "no table header: $out"
printf '%s\n' "$out" | grep -Eq "^$(basename "$model") +onnx +short +13 +32 +1 +5 " || fail "onnx row: $out"

out=$("$vorel" bench "$gguf" --corpus multilingual --sessions 2 --json) || fail "gguf bench exited $?"
printf '%s\n' "$out" | /usr/bin/python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin]
assert len(rows) == 1, rows
r = rows[0]
assert r["backend"] == "llama.cpp" and r["corpus"] == "multilingual" and r["sessions"] == 2, r
assert r["num_docs"] == 10 and r["dim"] == 32 and r["throughput_docs_sec"] > 0, r
assert 0 < r["latency_p50_ms"] <= r["latency_p95_ms"], r
' || fail "GGUF JSON: $out"

# The backend follows what the library opens with llama.cpp: a GGUF file under
# any name, not only "*.gguf".
tmp=$(mktemp -d) || fail "mktemp"
trap 'rm -rf "$tmp"' EXIT
ln -s "$gguf" "$tmp/model.bin"
out=$("$vorel" bench "$tmp/model.bin" --corpus short --json) || fail "bench of model.bin exited $?"
case "$out" in *'"backend": "llama.cpp"'*) ;; *) fail "model.bin backend: $out" ;; esac

out=$("$vorel" bench --compare "$model" "$gguf" --corpus short --json) || fail "compare exited $?"
[ "$(printf '%s\n' "$out" | grep -c '"backend": "onnx"')" -eq 1 ] || fail "compare onnx row: $out"
[ "$(printf '%s\n' "$out" | sed -n 2p | grep -c '"backend": "llama.cpp"')" -eq 1 ] || fail "compare gguf row: $out"

out=$("$vorel" bench --compare "$model/missing" "$gguf" --corpus short 2>&1); rc=$?
[ $rc -eq 1 ] || fail "a compare with a missing model exited $rc"
case "$out" in *"cannot benchmark the ONNX model"*llama.cpp*) ;; *) fail "compare with a missing model: $out" ;; esac

err=$("$vorel" bench "$model/missing" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "a missing model exited $rc"
case "$err" in *"cannot benchmark"*) ;; *) fail "message: $err" ;; esac

for bad in "--corpus tiny" "--backend cuda" "--batch-size 0" "--threads x" "--sessions -1"; do
  # shellcheck disable=SC2086
  "$vorel" bench "$model" $bad >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "'$bad' exited $rc"
done
"$vorel" bench >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "no model exited $rc"
"$vorel" bench --compare "$model" >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "compare with one model exited $rc"
echo "vorel bench checks passed"
