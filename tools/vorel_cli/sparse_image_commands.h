#pragma once

#include "cli_options.h"

// vorel sparse: sparse term weights of texts (arguments, --input FILE or
// standard input), chunk by chunk, one {"indices", "values"} record per text.
int run_sparse(const Args& args);

// vorel image: one JSON array per image path.
int run_image(const Args& args);
