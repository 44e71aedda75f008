#pragma once

// vorel tune text MODEL_CODE [--mode fast|balanced|quality] [--texts FILE]
// Tunes a text catalogue model (workers, threads, batch size) on the generated
// corpus, or on the lines of FILE, and prints the result as one JSON object.
// vorel tune rerank|sparse|image: see tune_unified_command.h.
int run_tune(int argc, char** argv);
