#pragma once

// vorel rerank [--model-dir DIR | --gguf REF | --model N] [--batch-size N]
//              [--threads N] [--query TEXT] [QUERY] [DOCUMENT...]
// The query is --query or the first argument; documents are the remaining
// arguments or, when there are none, the lines of standard input (whose first
// line is the query when none was given). Prints one JSON object
// {"index": i, "score": s} per document, best first.
int run_rerank(int argc, char** argv);
