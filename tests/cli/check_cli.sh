#!/bin/sh
# The vorel command-line program: output formats, standard input, errors.
# usage: check_cli.sh VOREL_BINARY MODEL_DIR GGUF_FILE
set -u
vorel=$1
model=$2
gguf=$3
fail() { echo "FAIL: $*"; exit 1; }

out=$("$vorel" embed --model-dir "$model" "first text" "second text") || fail "embed exited $?"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ] || fail "expected two JSON lines, got: $out"
printf '%s\n' "$out" | /usr/bin/python3 -c '
import json, math, sys
rows = [json.loads(line) for line in sys.stdin]
assert all(len(r) == 32 for r in rows), [len(r) for r in rows]
assert all(abs(math.sqrt(sum(x * x for x in r)) - 1) < 1e-4 for r in rows)
assert rows[0] != rows[1]
' || fail "JSON lines are not two unit vectors of 32 floats"

bytes=$(printf 'one\ntwo\nthree\n' | "$vorel" embed --model-dir "$model" --format f32 --batch-size 2 | wc -c)
[ "$bytes" -eq $((3 * 32 * 4)) ] || fail "f32 output of three texts from stdin has $bytes bytes"

err=$("$vorel" embed --model-dir "$model/missing" text 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "a missing model exited $rc"
case "$err" in *"Cannot open file: $model/missing/model.onnx"*) ;; *) fail "message: $err" ;; esac

"$vorel" embed --model-dir "$model" --threads many text >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a bad option exited $rc"
"$vorel" embed --model-dir "$model" --gguf x.gguf text >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "two model sources exited $rc"
gguf_rows=$("$vorel" embed --gguf "$gguf" "hello world." "second text" | wc -l)
[ "$gguf_rows" -eq 2 ] || fail "GGUF embed printed $gguf_rows lines"
"$vorel" models image | grep -q "Ostrum/clip-ViT-B-32-vision" || fail "image catalogue"
"$vorel" similarity --model-dir "$model" a b | grep -q "cosine similarity" || fail "similarity"
# A query equal to one of the documents finds it first, at similarity 1.
top=$("$vorel" search --model-dir "$model" --top 1 --query "blue sky" "green grass" "blue sky" "red wine" | tail -1)
case "$top" in *"1.000  [1] blue sky"*) ;; *) fail "search top hit: $top" ;; esac
for bad in "--model-dir $model doc" "--model-dir $model --query q" "--model-dir $model --top 0 --query q doc" \
           "--model-dir $model doc --query"; do
  # shellcheck disable=SC2086
  "$vorel" search $bad </dev/null >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "search $bad exited $rc"
done
echo "vorel command-line checks passed"
