// What a sentence-transformers model directory says about its own use: the
// pooling module's configuration, the sequence length it was trained at and
// the prompts of its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorel.h"

namespace vorel::detail {

struct SentenceTransformersConfig {
    // "1_Pooling/config.json": the one pooling mode it turns on.
    std::optional<vorel_pooling_t> pooling;
    // "sentence_bert_config.json": "max_seq_length", when positive.
    int32_t max_seq_length = 0;
    // "config_sentence_transformers.json": "prompts" "query", and "document"
    // (else "passage").
    std::string query_prompt;
    std::string passage_prompt;
};

// Reads the three files of `dir` that exist as regular files; files that are
// absent or do not parse say nothing. Raises Error(VOREL_ERR_INVALID_ARGUMENT)
// when the pooling file turns on a mode the library does not compute (square
// root of the length, weighted mean) or several modes at once (their vectors
// would be concatenated), and Error(VOREL_ERR_IO) when a present file cannot
// be read.
SentenceTransformersConfig read_sentence_transformers_config(const std::string& dir);

}  // namespace vorel::detail
