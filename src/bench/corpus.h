// The built-in benchmark corpora and the retrieval test set.
#pragma once

#include <array>
#include <vector>

#include "vorel.h"

namespace vorel::detail {

using Corpus = std::vector<const char*>;

// The process-wide list of one corpus, built on first use; an unknown type
// gives the empty list. The union holds the same pointers as its parts.
const Corpus& corpus_by_type(vorel_corpus_type_t type);

// Twelve documents on six topics, two per topic.
constexpr int kRetrievalDocumentCount = 12;
extern const std::array<const char*, kRetrievalDocumentCount> q_corpus;

struct RetrievalQuery {
    const char* query;
    std::vector<int> relevant;  // indices into q_corpus, most relevant first
};
// Seven queries with their two relevant documents each.
extern const std::vector<RetrievalQuery> q_tests;

}  // namespace vorel::detail
