#pragma once

#include "cli_options.h"

// vorel tune text MODEL_CODE [--mode MODE] [--texts FILE]: workers, threads
// and batch size of a text catalogue model already in the model cache, as one
// JSON object (on the generated corpus, or on the lines of FILE).
// vorel tune rerank|sparse|image MODEL [--mode MODE]: the unified tuning
// record of a catalogue reranker, sparse or image model (downloaded when
// missing) as one JSON object.
int run_tune(const Args& args);
