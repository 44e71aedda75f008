// The library's version, from VOREL_VERSION and VOREL_VERSION_NUMBER of the
// public header (the one place it is written).
#pragma once

#include "vorel.h"

namespace vorel::detail {

inline constexpr const char kVersion[] = VOREL_VERSION;
inline constexpr int kVersionMajor = VOREL_VERSION_NUMBER / 1000000;
inline constexpr int kVersionMinor = VOREL_VERSION_NUMBER / 1000 % 1000;
inline constexpr int kVersionPatch = VOREL_VERSION_NUMBER % 1000;
// The llama.cpp build the library is compiled against, as recorded in tuning data.
inline constexpr const char kLlamaCppBuild[] = "b5434";

// major * 1000000 + minor * 1000 + patch of a "major.minor.patch" text.
constexpr int version_number_of(const char* text) {
    int parts[3] = {0, 0, 0};
    int part = 0;
    for (; *text != '\0' && part < 3; ++text) {
        if (*text == '.') {
            ++part;
        } else {
            parts[part] = parts[part] * 10 + (*text - '0');
        }
    }
    return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}
static_assert(version_number_of(VOREL_VERSION) == VOREL_VERSION_NUMBER,
              "VOREL_VERSION and VOREL_VERSION_NUMBER must name the same version");

}  // namespace vorel::detail
