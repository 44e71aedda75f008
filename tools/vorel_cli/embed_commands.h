#pragma once

#include "cli_options.h"

// vorel embed: texts (arguments, --input FILE or standard input) embedded
// chunk by chunk and written as each chunk is done (jsonl, json, npy, f32).
int run_embed(const Args& args);

// vorel similarity: the cosine-similarity matrix of the texts.
int run_similarity(const Args& args);

// vorel search: per --query, the --top best documents by cosine similarity;
// documents are embedded chunk by chunk, or read as saved vectors (--vectors).
int run_search(const Args& args);
