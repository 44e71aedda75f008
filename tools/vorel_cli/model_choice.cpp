/*
 * Reports a failed library call on standard error, and checks that a command got at most one of
 * the model-source options it accepts.
 */
#include "model_choice.h"

#include <cstdio>

int report_failure(const char* what, vorel_status_t status) {
    const char* detail = vorel_last_error();
    // The ': ' separator before the detail is printed only when the library's last error is
    // non-empty.
    std::fprintf(stderr, "vorel: %s: %s%s%s\n", what, vorel_status_message(status), *detail ? ": " : "", detail);
    return 1;
}

bool one_model_source(const Args& args) {
    int sources = 0;
    for (const char* name : {"--model-dir", "--gguf", "--model"}) sources += args.takes(name) && args.given(name);
    if (sources <= 1) return true;
    usage_error("give only one of %s", args.takes("--gguf") ? "--model-dir, --gguf and --model" : "--model-dir and --model");
    return false;
}
