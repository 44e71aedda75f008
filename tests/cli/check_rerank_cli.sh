#!/bin/sh
# vorel rerank: arguments, standard input, the GGUF route and errors.
# usage: check_rerank_cli.sh VOREL_BINARY CROSS_ENCODER_DIR GGUF_FILE
set -u
vorel=$1
model=$2
gguf=$3
fail() { echo "FAIL: $*"; exit 1; }

# Every document once, best first, as {"index", "score"} lines.
check_ranking() {
    /usr/bin/python3 -c '
import json, sys
n = int(sys.argv[1])
rows = [json.loads(line) for line in sys.stdin]
assert sorted(r["index"] for r in rows) == list(range(n)), rows
assert all(set(r) == {"index", "score"} for r in rows), rows
assert all(a["score"] >= b["score"] for a, b in zip(rows, rows[1:])), rows
' "$1"
}

out=$("$vorel" rerank --model-dir "$model" "capital of france" "paris is the capital" "cats sleep" "berlin") \
    || fail "rerank exited $?"
printf '%s\n' "$out" | check_ranking 3 || fail "argument ranking: $out"

# Documents from standard input give the same ranking as arguments.
from_stdin=$(printf 'paris is the capital\ncats sleep\nberlin\n' | "$vorel" rerank --model-dir "$model" --batch-size 2 \
    --query "capital of france") || fail "stdin rerank exited $?"
[ "$from_stdin" = "$out" ] || fail "stdin ranking differs: $from_stdin"
# With nothing on the command line the first line is the query.
only_stdin=$(printf 'capital of france\nparis is the capital\ncats sleep\nberlin\n' | "$vorel" rerank --model-dir "$model")
[ "$only_stdin" = "$out" ] || fail "query from stdin: $only_stdin"

gguf_out=$("$vorel" rerank --gguf "$gguf" "capital of france" "paris" "cats") || fail "GGUF rerank exited $?"
printf '%s\n' "$gguf_out" | check_ranking 2 || fail "GGUF ranking: $gguf_out"

"$vorel" rerank --model-dir "$model" "query only" </dev/null >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a query without documents exited $rc"
"$vorel" rerank --model-dir "$model" --batch-size x q d >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a bad number exited $rc"
err=$("$vorel" rerank --model-dir "$model/missing" q d 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "a missing model exited $rc"
case "$err" in *"Cannot open file: $model/missing/model.onnx"*) ;; *) fail "message: $err" ;; esac
echo "vorel rerank checks passed"
