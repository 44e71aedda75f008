#pragma once

// vorel tune rerank|sparse|image MODEL [--mode fast|balanced|quality]
// Tunes a catalogue reranker (model code or name), sparse or image model
// (model code; an unknown code tunes row 0), downloading its files when
// missing, and prints the unified tuning record as one JSON object.
// `kind` is "rerank", "sparse" or "image"; returns -1 for any other kind.
int run_tune_unified(const char* kind, int argc, char** argv);
