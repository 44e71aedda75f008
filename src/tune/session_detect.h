// How many llama.cpp sessions of one GGUF model serve the most documents per
// second on this machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorel::detail {

// The 64 documents "Document <i> about topic <i mod 8>".
std::vector<std::string> session_detection_corpus();

// Documents per second of a pool of `sessions` contexts (threads each) that
// embeds the documents on as many threads; 0 when the pool cannot be loaded or
// an embedding fails. Pools are loaded once per (path, sessions, threads) and
// kept for the life of the process.
float measure_pool_throughput(const std::string& gguf_path, int sessions, int threads,
                              const std::vector<std::string>& documents);

// The measuring step, replaceable in tests.
using PoolMeasure = std::function<float(const std::string& gguf_path, int sessions, int threads,
                                        const std::vector<std::string>& documents)>;

// Measures 1, 2, ... max_sessions sessions; a count below 95% of the best is a
// strike, a new best clears the strikes, and the second strike stops the
// search. Returns the best count (1 when nothing could be measured) and writes
// its throughput to throughput_out when given.
int detect_optimal_sessions(const std::string& gguf_path, int max_sessions, float* throughput_out,
                            const PoolMeasure& measure = measure_pool_throughput);

}  // namespace vorel::detail
