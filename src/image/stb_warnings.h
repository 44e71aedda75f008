// stb's single-file implementations do not build warning-free under the
// project's -Wall -Wextra; their includes sit between these two markers.
#pragma once

#define VOREL_STB_WARNINGS_OFF                                       \
    _Pragma("GCC diagnostic push")                                   \
    _Pragma("GCC diagnostic ignored \"-Wunused-function\"")          \
    _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")         \
    _Pragma("GCC diagnostic ignored \"-Wsign-compare\"")             \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"") \
    _Pragma("GCC diagnostic ignored \"-Wimplicit-fallthrough\"")

#define VOREL_STB_WARNINGS_ON _Pragma("GCC diagnostic pop")
