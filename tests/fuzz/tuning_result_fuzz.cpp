// Text tuning result files read by vorel_autotune: a file that reads is
// returned as the result; any other sends the search to measuring, which
// fails at once here (an empty model cache, offline) and stores nothing.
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
    vorel_model_info_t info{};
    if (vorel_get_text_model_info(0, &info) != VOREL_OK) std::abort();
    code = info.model_code;
    // Where the library keeps this model's result (test setup only; the file
    // is read through the public call).
    path = vorel::detail::get_cache_path(code.c_str(), "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::write_file(path, data, size);
    vorel_tuning_result_t result{};
    vorel_autotune(code.c_str(), 0, &result);
    return 0;
}
