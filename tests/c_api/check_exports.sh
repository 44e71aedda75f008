#!/bin/sh
# Fails when libvorel.so exports a symbol outside the vorel_ interface.
# Internal names (vorel__*) must stay hidden too.
set -eu
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
count=$(printf '%s\n' "$symbols" | grep -c . || true)
if [ "$count" -eq 0 ]; then
  echo "no exported symbols found in $lib"; exit 1
fi
bad=$(printf '%s\n' "$symbols" | grep -v -E '^vorel_[a-z]' \
      | grep -v -E '^_Z[0-9]+vorel_[a-z][a-z0-9_]*' || true)
if [ -n "$bad" ]; then
  echo "symbols outside the vorel_ interface:"; printf '%s\n' "$bad"; exit 1
fi
for required in vorel_version vorel_status_message vorel_last_error vorel_cache_create vorel_tune_cache_save; do
  printf '%s\n' "$symbols" | grep -qx "$required" || { echo "missing export: $required"; exit 1; }
done
echo "$count exported symbols, all vorel_"
