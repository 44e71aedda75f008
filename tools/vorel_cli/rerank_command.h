#pragma once

#include "cli_options.h"

// vorel rerank: scores documents (arguments, --input FILE or standard input)
// against a query chunk by chunk; one {"index", "score"} record per document,
// best first (--order score) or in input order as each chunk is done.
int run_rerank(const Args& args);
