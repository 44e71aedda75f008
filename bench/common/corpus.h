// Deterministic English-like corpora for the benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace benchcorpus {

// Built once, on the first call, as a function-local static; every later call returns the same
// list, and the reference stays valid for the rest of the program.
inline const std::vector<std::string>& words() {
    static const std::vector<std::string> w = {
        "the", "of", "and", "to", "in", "is", "was", "for", "that", "with", "as", "on", "by", "at", "from",
        "this", "it", "an", "be", "are", "which", "or", "his", "her", "they", "have", "had", "not", "one",
        "first", "new", "after", "also", "time", "year", "years", "were", "been", "their", "more", "people",
        "city", "world", "school", "music", "water", "system", "data", "model", "search", "language", "river",
        "history", "government", "market", "company", "research", "student", "science", "computer", "network",
        "embedding", "vector", "semantic", "retrieval", "question", "answer", "document", "library", "engine",
        "running", "quickly", "beautiful", "important", "different", "national", "international", "between",
        "during", "because", "however", "although", "without", "through", "against", "several", "economic",
        "political", "university", "development", "performance", "information", "experience", "relationship",
        "temperature", "photography", "architecture", "neighbourhood", "transformers", "tokenization",
        "2019", "42", "3.14", "u.s.", "e-mail", "don't", "it's", "well-known", "co-operate", "(see", "below)",
        "Paris", "London", "Einstein", "Python", "Linux", "ONNX", "GPU", "CPU", "COVID-19", "New", "York",
    };
    return w;
}

// n texts of min_words..max_words words, sentences ended by full stops.
inline std::vector<std::string> mixed_texts(size_t n, int min_words, int max_words, uint32_t seed = 42) {
    // A fixed seed makes the corpus repeat from run to run on the same standard library, so every
    // benchmark and configuration sees the same texts.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(min_words, max_words);
    // The bounds of uniform_int_distribution are inclusive, so the top is size() - 1 to stay
    // inside the word list.
    std::uniform_int_distribution<size_t> pick(0, words().size() - 1);
    std::uniform_int_distribution<int> sentence(6, 18);
    std::vector<std::string> texts;
    texts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const int count = length(rng);
        std::string t;
        // Counts down the words left in the current sentence, which is 6 to 18 words long.
        int until_stop = sentence(rng);
        for (int k = 0; k < count; ++k) {
            // Puts a space before every word except the first, so no text starts or ends with a
            // space.
            if (!t.empty()) t += ' ';
            t += words()[pick(rng)];
            // Ends the sentence when its count runs out and always after the last word, so each
            // non-empty text ends in a full stop; for example, count 10 with a first draw of 7
            // stops after words 7 and 10.
            if (--until_stop == 0 || k + 1 == count) {
                t += '.';
                until_stop = sentence(rng);
            }
        }
        texts.push_back(std::move(t));
    }
    return texts;
}

}  // namespace benchcorpus
