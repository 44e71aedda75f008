#pragma once

#include "vorel.h"

// vorel tune text MODEL_CODE [--mode fast|balanced|quality] [--texts FILE]
// Tunes a text catalogue model (workers, threads, batch size) on the generated
// corpus, or on the lines of FILE, and prints the result as one JSON object.
// vorel tune rerank|sparse|image: see tune_unified_command.h.
int run_tune(int argc, char** argv);

// Reads a --mode value (fast, balanced, quality); says what it takes on failure.
bool parse_tune_mode(const char* text, vorel_autotune_mode_t* mode);
