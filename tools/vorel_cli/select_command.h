#pragma once

#include "cli_options.h"

// vorel select DIR [--preset N] [--min-quality Q] [--min-throughput T] [--max-size-mb S]
// vorel select --use-case speed|balanced|quality
// Chooses a GGUF model below DIR by retrieval quality, throughput and size and
// prints every candidate, then the winner; or tunes the built-in text models
// for a use case and prints the winner.
int run_select(const Args& args);
