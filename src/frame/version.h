#pragma once

namespace vorel::detail {

inline constexpr const char kVersion[] = "1.9.0";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 9;
// The llama.cpp build the library is compiled against, as recorded in tuning data.
inline constexpr const char kLlamaCppBuild[] = "b5434";

}  // namespace vorel::detail
