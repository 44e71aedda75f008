// Whole-number option values with the ranges the commands accept.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct IntOptionRange {
    const char* name;
    long min;
    long max;
};

// Options without a range of their own take any int (the library checks them).
inline IntOptionRange int_option_range(const char* option) {
    static const IntOptionRange kRanges[] = {
        {"--threads", 1, 1024},
        {"--batch-size", 1, 65536},
        {"--top-k", 0, 1000000},  // 0 keeps every term
        {"--top", 1, INT_MAX},
    };
    for (const IntOptionRange& r : kRanges) {
        if (std::strcmp(option, r.name) == 0) return r;
    }
    return {option, -INT_MAX, INT_MAX};
}

// Parses text as a decimal whole number inside the option's range; prints why
// and returns false otherwise (the commands then exit with status 2).
inline bool parse_int_option(const char* option, const char* text, int* out) {
    const IntOptionRange range = int_option_range(option);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "vorel: %s takes a number, not '%s'\n", option, text);
        return false;
    }
    if (value < range.min || value > range.max) {
        std::fprintf(stderr, "vorel: %s takes a number from %ld to %ld, not '%s'\n", option, range.min, range.max,
                     text);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}
