#!/bin/sh
# vorel tune rerank|sparse|image with HOME and the model cache in a scratch
# directory and a hub address where nothing answers: the generated
# cross-encoder is laid out as reranker row 0, the sparse and image models are
# missing.
# usage: check_tune_kinds_cli.sh VOREL_BINARY FIXTURES_DIR
set -u
vorel=$1
fixtures=$2
fail() { echo "FAIL: $*"; exit 1; }

scratch=$(mktemp -d) || fail "mktemp"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" LIBVOREL_CACHE_DIR="$scratch/models" HF_ENDPOINT=http://127.0.0.1:9
unset MORVANE_CACHE_DIR
mkdir -p "$HOME"
row0="$LIBVOREL_CACHE_DIR/models--BAAI-bge-reranker-base"
mkdir -p "$row0/onnx"
cp "$fixtures/models/tiny-cross-encoder/model.onnx" "$row0/onnx/"
cp "$fixtures/models/tiny-cross-encoder/tokenizer.json" "$fixtures/models/tiny-cross-encoder/config.json" "$row0/"
echo '{}' >"$row0/tokenizer_config.json"
echo '{}' >"$row0/special_tokens_map.json"

# One JSON object with the twelve fields of the unified record; $1 is the task,
# $2 a Python condition on the record r.
check_record() {
    /usr/bin/python3 -c '
import json, sys
lines = sys.stdin.read().splitlines()
assert len(lines) == 1, lines
r = json.loads(lines[0])
assert list(r) == ["task", "threads", "batch_size", "workers", "max_tokens", "top_k", "min_weight", "storage",
                   "throughput", "latency_ms", "p95_latency_ms", "memory_mb"], r
assert r["task"] == int(sys.argv[1]) and r["workers"] == 0 and r["memory_mb"] == 0, r
assert eval(sys.argv[2]), r
print(lines[0])
' "$1" "$2"
}

measured='r["threads"] in (1, 4, 8) and r["batch_size"] in (4, 16) and r["max_tokens"] in (64, 256)'
measured="$measured"' and r["throughput"] > 0 and 0 < r["latency_ms"] <= r["p95_latency_ms"] and r["top_k"] == 0'
first=$("$vorel" tune rerank BAAI/bge-reranker-base --mode fast 2>"$scratch/err1" | check_record 1 "$measured") ||
  fail "rerank: $(cat "$scratch/err1")"
grep -q "^reranker_autotune: testing [0-9]* configurations (mode=QUICK, objective=2)...$" "$scratch/err1" ||
  fail "no testing line: $(cat "$scratch/err1")"
second=$("$vorel" tune rerank BAAI/bge-reranker-base 2>"$scratch/err2" | check_record 1 "$measured") ||
  fail "second rerank run"
grep -q "^reranker_autotune: using cached result for BAAI/bge-reranker-base$" "$scratch/err2" || fail "no cached line"
/usr/bin/python3 -c '
import json, math, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert all(math.isclose(a[k], b[k], rel_tol=1e-5) for k in a), (a, b)
' "$first" "$second" || fail "stored result differs: $first / $second"

# Nothing to load: every configuration fails, the record says so and the exit status too.
unmeasured='r["threads"] == 0 and r["throughput"] == 0 and r["latency_ms"] == 999999'
for kind in sparse:3 image:2; do
    out=$("$vorel" tune "${kind%:*}" unknown/model --mode fast 2>"$scratch/err"); rc=$?
    [ $rc -eq 1 ] || fail "tune ${kind%:*} without a model exited $rc"
    printf '%s\n' "$out" | check_record "${kind#*:}" "$unmeasured" >/dev/null || fail "${kind%:*} record: $out"
    grep -q "nothing could be measured" "$scratch/err" || fail "no hint: $(cat "$scratch/err")"
done

expect_exit() {
  want=$1; shift
  "$@" >/dev/null 2>"$scratch/err"; rc=$?
  [ $rc -eq "$want" ] || fail "$* exited $rc, not $want: $(cat "$scratch/err")"
}
expect_exit 2 "$vorel" tune rerank
expect_exit 2 "$vorel" tune sparse a b
expect_exit 2 "$vorel" tune image m --mode fastest
expect_exit 2 "$vorel" tune image m --mode
expect_exit 2 "$vorel" tune rerank m --top-k 3
echo "vorel tune rerank, sparse and image checks passed"
