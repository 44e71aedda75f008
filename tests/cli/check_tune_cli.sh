#!/bin/sh
# vorel tune text on a generated encoder laid out as text catalogue row 0, with
# HOME and the model cache in a scratch directory.
# usage: check_tune_cli.sh VOREL_BINARY MODEL_DIR
set -u
vorel=$1
model=$2
fail() { echo "FAIL: $*"; exit 1; }

scratch=$(mktemp -d) || fail "mktemp"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" LIBVOREL_CACHE_DIR="$scratch/models"
unset MORVANE_CACHE_DIR
code=Ostrum/all-MiniLM-L6-v2-onnx
mkdir -p "$HOME" "$LIBVOREL_CACHE_DIR/models--Ostrum-all-MiniLM-L6-v2-onnx"
cp "$model/model.onnx" "$model/tokenizer.json" "$model/config.json" "$LIBVOREL_CACHE_DIR/models--Ostrum-all-MiniLM-L6-v2-onnx/"

# One JSON object with the six fields of the result record.
check_record() {
    /usr/bin/python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
assert len(lines) == 1, lines
r = json.loads(lines[0])
assert list(r) == ["workers", "threads", "batch_size", "throughput_docs_sec", "latency_ms", "memory_mb"], r
assert r["workers"] >= 1 and r["threads"] == 1 and r["batch_size"] == 32, r
assert r["throughput_docs_sec"] > 0 and r["latency_ms"] > 0 and r["memory_mb"] == 100 * r["workers"], r
print(lines[0])
'
}

first=$("$vorel" tune text "$code" --mode fast 2>"$scratch/err1" | check_record) || fail "first run: $(cat "$scratch/err1")"
grep -q "^autotune: cache miss for $code, running benchmark...$" "$scratch/err1" || fail "no cache-miss line"
[ "$(grep -c '^  autotune: workers=' "$scratch/err1")" -eq 3 ] || fail "fast mode measures three configurations"
ls "$HOME/.cache/libvorel/autotune/"*"_Ostrum_all-MiniLM-L6-v2-onnx_ort"*.json >/dev/null || fail "no result file"

second=$("$vorel" tune text "$code" 2>"$scratch/err2" | check_record) || fail "second run"
# The file keeps six significant digits of the measured values.
/usr/bin/python3 -c '
import json, math, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert all(a[k] == b[k] for k in ("workers", "threads", "batch_size", "memory_mb")), (a, b)
assert all(math.isclose(a[k], b[k], rel_tol=1e-5) for k in ("throughput_docs_sec", "latency_ms")), (a, b)
' "$first" "$second" || fail "stored result differs: $first / $second"
grep -q "^autotune: cache hit for $code$" "$scratch/err2" || fail "no cache-hit line"

printf 'first custom text\n\nsecond custom text\n' >"$scratch/texts"
"$vorel" tune text "$code" --mode fast --texts "$scratch/texts" 2>"$scratch/err3" | check_record >/dev/null ||
  fail "custom texts"
grep -q "^  autotune(custom): workers=" "$scratch/err3" || fail "no custom progress lines"
grep -q "cache" "$scratch/err3" && fail "the custom search read the stored result"

expect_exit() {
  want=$1; shift
  "$@" >/dev/null 2>"$scratch/err"; rc=$?
  [ $rc -eq "$want" ] || fail "$* exited $rc, not $want: $(cat "$scratch/err")"
}
expect_exit 1 "$vorel" tune text no/such-model --mode fast
grep -q "Model not found\|not found" "$scratch/err" || fail "unknown code message: $(cat "$scratch/err")"
expect_exit 1 "$vorel" tune text Pellor/all-MiniLM-L12-v2 --mode fast
grep -q "model cache" "$scratch/err" || fail "no hint for a model missing from the cache"
expect_exit 2 "$vorel" tune text "$code" --mode fastest
expect_exit 2 "$vorel" tune text
expect_exit 2 "$vorel" tune text "$code" --texts "$scratch/missing"
expect_exit 2 "$vorel" tune audio "$code"
echo "vorel tune checks passed"
