#!/bin/sh
# vorel with models used as their authors intend: --query/--passage prompts,
# --dim, --pooling, vorel tokenize, and the int8 and binary output formats.
# usage: check_model_use_cli.sh VOREL_BINARY MODEL_DIR
set -u
vorel=$1
fixture=$2
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d) || fail "mktemp"
trap 'rm -rf "$work"' EXIT
model=$work/prompted
cp -r "$fixture" "$model" || fail "copy"
printf '%s' '{"prompts": {"query": "search_query: ", "document": "search_document: "}}' \
  > "$model/config_sentence_transformers.json"

# A query is the text behind the query prompt; a passage behind the passage prompt.
[ "$("$vorel" embed --model-dir "$model" --query "the cat")" = "$("$vorel" embed --model-dir "$model" "search_query: the cat")" ] \
  || fail "--query is not the text behind the query prompt"
[ "$("$vorel" embed --model-dir "$model" --passage "the cat")" = "$("$vorel" embed --model-dir "$model" "search_document: the cat")" ] \
  || fail "--passage is not the text behind the passage prompt"
"$vorel" embed --model-dir "$model" --query --passage x >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--query with --passage exited $rc"

# --dim: the first values, renormalised; refused above the model's width.
"$vorel" embed --model-dir "$model" --dim 8 "a text" "another" | /usr/bin/python3 -c '
import json, math, sys
rows = [json.loads(line) for line in sys.stdin]
assert [len(r) for r in rows] == [8, 8], rows
assert all(abs(math.sqrt(sum(x * x for x in r)) - 1) < 1e-5 for r in rows)
' || fail "--dim 8 rows"
err=$("$vorel" embed --model-dir "$model" --dim 33 x 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "--dim 33 exited $rc"
case "$err" in *"Output dimensions 33 outside 1..32"*) ;; *) fail "--dim 33 message: $err" ;; esac
[ "$("$vorel" embed --model-dir "$model" --pooling max x)" != "$("$vorel" embed --model-dir "$model" x)" ] \
  || fail "--pooling max gave the mean-pooled vector"
"$vorel" embed --model-dir "$model" --pooling sum x >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--pooling sum exited $rc"

# vorel search: queries and documents each behind their own prompt.
q=$("$vorel" embed --model-dir "$model" --query "cat" --format f32 2>/dev/null | od -An -tf4 -v)
d=$("$vorel" embed --model-dir "$model" --passage "the cat" --format f32 2>/dev/null | od -An -tf4 -v)
score=$("$vorel" search --model-dir "$model" --format json --query "cat" "the cat" | /usr/bin/python3 -c '
import json, sys
print(json.loads(sys.stdin.read())["results"][0]["score"])')
/usr/bin/python3 -c '
import sys
q = [float(x) for x in sys.argv[1].split()]
d = [float(x) for x in sys.argv[2].split()]
dot = sum(a * b for a, b in zip(q, d))
assert abs(dot - float(sys.argv[3])) < 1e-5, (dot, sys.argv[3])
' "$q" "$d" "$score" || fail "search scores are not query-prompt against passage-prompt vectors"

# int8 and binary output against numpy on the float32 rows of the same texts.
printf 'the cat\na dog\nred wine\nblue sky\n' > "$work/texts"
"$vorel" embed --model-dir "$model" --input "$work/texts" --format npy --output "$work/f32.npy" || fail "npy"
"$vorel" embed --model-dir "$model" --input "$work/texts" --format int8 --output "$work/int8" 2>/dev/null || fail "int8"
"$vorel" embed --model-dir "$model" --input "$work/texts" --format binary --output "$work/bits" 2>"$work/err" \
  || fail "binary"
grep -q "4 bytes of sign bits per row" "$work/err" || fail "binary width message: $(cat "$work/err")"
printf 'the cat\nzebra\n' | "$vorel" embed --model-dir "$model" --format int8 --calibration "$work/f32.npy" \
  > "$work/calibrated" 2>/dev/null || fail "int8 with --calibration"
/usr/bin/python3 - "$work" <<'PY' || fail "int8 or binary bytes differ from numpy"
import sys
import numpy as np
work = sys.argv[1]
e = np.load(work + "/f32.npy")
def codes(x, ranges):
    starts, steps = ranges.min(axis=0), (ranges.max(axis=0) - ranges.min(axis=0)) / 255
    return np.clip(np.trunc((x - starts) / steps - 128), -128, 127).astype(np.int8)
assert (np.fromfile(work + "/int8", np.int8).reshape(4, 32) == codes(e, e)).all()
assert (np.fromfile(work + "/bits", np.uint8).reshape(4, 4) == np.packbits(e > 0, axis=-1)).all()
calibrated = np.fromfile(work + "/calibrated", np.int8).reshape(2, 32)
assert (calibrated[0] == codes(e, e)[0]).all()
PY
"$vorel" embed --model-dir "$model" --calibration "$work/f32.npy" x >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--calibration without --format int8 exited $rc"

# vorel tokenize: counts with special tokens and prompts, and which texts are cut.
out=$("$vorel" tokenize --model-dir "$model" --ids "the cat")
printf '%s' "$out" | /usr/bin/python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
assert r["tokens"] == len(r["ids"]) and r["ids"][0] == 101 and r["ids"][-1] == 102 and not r["truncated"], r
' || fail "tokenize --ids: $out"
plain=$("$vorel" tokenize --model-dir "$model" "the cat")
query=$("$vorel" tokenize --model-dir "$model" --query "the cat")
[ "$plain" != "$query" ] || fail "tokenize --query counted no prompt"
long=$(/usr/bin/python3 -c 'print(" ".join(["the"] * 200))')
case "$("$vorel" tokenize --model-dir "$model" "$long")" in
  '{"tokens": 202, "truncated": true}') ;;
  *) fail "a text longer than the model's 128 tokens" ;;
esac
exit 0
