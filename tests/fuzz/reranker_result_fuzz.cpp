// Reranker tuning result files read by vorel_reranker_autotune: a file that
// reads is returned as the result, a malformed number fails the call, and any
// other file sends the search to measuring, whose downloads fail at once here
// (the hub is a closed loopback port) so it stores nothing.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tune/autotune_files.h"
#include "vorel.h"

namespace {
std::string code;
std::string path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::use_scratch_home();
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
    vorel_model_info_t info{};
    if (vorel_get_reranker_model_info(static_cast<vorel_reranker_model_t>(0), &info) != VOREL_OK) std::abort();
    code = info.model_code;
    // Where the library keeps this model's result (test setup only; the file
    // is read through the public call).
    path = vorel::detail::get_reranker_cache_path(code.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::write_file(path, data, size);
    vorel_reranker_tuning_result_t result{};
    vorel_reranker_autotune(code.c_str(), VOREL_AUTOTUNE_FAST, VOREL_OBJECTIVE_BALANCED, &result);
    return 0;
}
