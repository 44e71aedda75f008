#pragma once

#include "cli_options.h"

// vorel bench MODEL [--backend onnx|llama.cpp] [--corpus NAME] [--threads N]
//                   [--batch-size N] [--sessions N] [--json]
// vorel bench --compare ONNX_DIR GGUF [--corpus NAME] [--json]
// Benchmarks a model directory (ONNX) or a GGUF file on a built-in corpus and
// prints load time, throughput and latencies as a table, or one JSON object
// per run with --json.
int run_bench(const Args& args);
