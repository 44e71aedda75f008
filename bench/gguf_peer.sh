#!/usr/bin/env bash
# Runs llama.cpp's own embedding example on a corpus file (one text per line),
# building it once from the same llama.cpp source the library uses.
# usage: bench/gguf_peer.sh MODEL.gguf CORPUS_FILE [THREADS=2] [BATCH=512]
# BATCH is the context, batch and micro-batch size: how many tokens of
# several texts the example packs into one encode.
set -euo pipefail
model=$1 corpus=$2 threads=${3:-2} batch=${4:-512}
deps=${VOREL_DEPS_DIR:-$HOME/.cache/libvorel-deps}/llama-npm-3.21.1
peer=$deps/build-examples/bin/llama-embedding
if [ ! -x "$peer" ]; then
  cmake -S "$deps/src" -B "$deps/build-examples" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=ON -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_CURL=OFF -DGGML_NATIVE=ON >/dev/null
  cmake --build "$deps/build-examples" -j"$(nproc)" --target llama-embedding >/dev/null
fi
lines=$(wc -l < "$corpus")
start=$(date +%s.%N)
# One text per sequence, as many sequences per batch as fit: the example's own way.
"$peer" -m "$model" -f "$corpus" -t "$threads" -c "$batch" -b "$batch" -ub "$batch" --pooling mean \
  --embd-separator $'\n' --embd-output-format json >/dev/null 2>/tmp/gguf_peer.log
end=$(date +%s.%N)
echo "llama-embedding: $lines texts in $(echo "$end - $start" | bc) s with batch $batch (includes model load)"
