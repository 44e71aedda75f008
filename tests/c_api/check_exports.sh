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
# Model listing is exported under its C++ name only.
printf '%s\n' "$symbols" | grep -qx "_Z27vorel_benchmark_list_modelsPKcPci" \
  || { echo "missing export: vorel_benchmark_list_models(const char*, char*, int)"; exit 1; }
if printf '%s\n' "$symbols" | grep -qx "vorel_benchmark_list_models"; then
  echo "vorel_benchmark_list_models is exported under its plain name"; exit 1
fi
echo "$count exported symbols, all vorel_"
