#pragma once

#include "cli_options.h"

// vorel tokenize: per text, its token count as the model embeds it (special
// tokens and, with --query or --passage, the prompt included) and whether the
// model cuts it, as one JSON object per line; --ids adds the ids.
int run_tokenize(const Args& args);
