#pragma once

// vorel bench MODEL [--backend onnx|llama.cpp] [--corpus NAME] [--threads N]
//                   [--batch-size N] [--sessions N] [--json]
// vorel bench --compare ONNX_DIR GGUF [--corpus NAME] [--json]
// Benchmarks a model directory (ONNX) or a GGUF file on a built-in corpus and
// prints load time, throughput and latencies as a table, or one JSON object
// per run with --json.
int run_bench(int argc, char** argv);
