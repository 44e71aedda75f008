#!/bin/sh
# Whole-number options out of range end every command with status 2 and a
# message, before any model is loaded.
# usage: check_cli_args.sh VOREL_BINARY FIXTURES_DIR
set -u
vorel=$1
models=$2/models
fail() { echo "FAIL: $*"; exit 1; }

expect_refused() {  # expect_refused OPTION COMMAND ARGS...
    option=$1
    shift
    err=$("$vorel" "$@" 2>&1 >/dev/null); rc=$?
    [ $rc -eq 2 ] || fail "$* exited $rc"
    case "$err" in *"$option takes a number"*) ;; *) fail "$* said: $err" ;; esac
}

# Every bad value on one command...
for bad in "--threads 0" "--threads -1" "--threads 1025" "--threads 2147483647" "--threads 99999999999999999999" \
           "--batch-size 0" "--batch-size -5" "--batch-size 65537" "--batch-size 2147483647"; do
    # shellcheck disable=SC2086
    expect_refused "${bad%% *}" embed --model-dir "$models/tiny-bert" $bad text
done
# ...and each command goes through the same checks.
expect_refused --threads similarity --model-dir "$models/tiny-bert" --threads 4096 a b
expect_refused --batch-size sparse --model-dir "$models/tiny-splade" --batch-size 0 text
expect_refused --threads rerank --model-dir "$models/tiny-cross-encoder" --threads 2147483647 query doc
expect_refused --batch-size image --model-dir "$models/tiny-vision" --batch-size -1 "$models/none.png"
for bad in "-1" "1000001"; do
    err=$("$vorel" sparse --model-dir "$models/tiny-splade" --top-k "$bad" text 2>&1 >/dev/null); rc=$?
    [ $rc -eq 2 ] || fail "sparse --top-k $bad exited $rc"
    case "$err" in *"--top-k takes a number from 0 to 1000000, not '$bad'"*) ;; *) fail "message: $err" ;; esac
done

# The bounds themselves are accepted.
"$vorel" embed --model-dir "$models/tiny-bert" --threads 1 --batch-size 65536 text >/dev/null || fail "lowest/highest bounds"
"$vorel" sparse --model-dir "$models/tiny-splade" --top-k 0 text >/dev/null || fail "--top-k 0"
echo "vorel argument checks passed"
