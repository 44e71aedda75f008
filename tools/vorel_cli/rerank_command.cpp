/*
 * Reranks documents against one query, chunk by chunk, turning each chunk's library results into
 * Scored records that carry the document's index in the whole input. With --order input, each
 * chunk's records are sorted by index and written when the chunk is done. Otherwise they collect
 * in kept, which prune trims to the --top best whenever it reaches twice that size; after the last
 * chunk they are sorted best first and written. The query comes from --query, else the first
 * argument, else the first line of the text source.
 */
#include "rerank_command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli_io.h"
#include "model_choice.h"
#include "vector_files.h"
#include "vorel.h"

namespace {

// index counts from the first document of the whole input, not of the chunk.
struct Scored {
    std::uint64_t index;
    float score;
};

// Best first; equal scores keep input order.
bool better(const Scored& a, const Scored& b) { return a.score > b.score || (a.score == b.score && a.index < b.index); }

struct RerankResult {
    vorel_rerank_results_t value{};
    RerankResult() = default;
    RerankResult(const RerankResult&) = delete;
    RerankResult& operator=(const RerankResult&) = delete;
    ~RerankResult() { vorel_rerank_results_free(&value); }
};

std::string record(const Scored& scored) {
    std::string out = "{\"index\": " + std::to_string(scored.index) + ", \"score\": ";
    append_float(&out, scored.score);
    out += '}';
    return out;
}

// Keeps the `top` best of `kept` once it holds twice as many, so that memory
// stays bounded by --top rather than by the input.
void prune(std::vector<Scored>* kept, size_t top) {
    // With top 0 nothing is dropped and kept holds every document. With top 10, pruning runs once
    // kept reaches 20 and leaves the 10 best unordered at the front; the final sort orders them.
    if (top == 0 || kept->size() < 2 * top) return;
    std::nth_element(kept->begin(), kept->begin() + static_cast<std::ptrdiff_t>(top), kept->end(), better);
    kept->resize(top);
}

}  // namespace

int run_rerank(const Args& args) {
    if (!one_model_source(args)) return 2;
    // Checked before the model is loaded, so a bad combination fails without loading anything.
    if (args.text("--order") == "input" && args.given("--top")) return usage_error("--top goes with --order score");
    std::vector<std::string> documents = args.positional();
    std::string query = args.text("--query");
    bool has_query = args.given("--query");
    // Without --query, the first positional argument becomes the query and the rest stay
    // documents.
    if (!has_query && !documents.empty()) {
        query = documents.front();
        documents.erase(documents.begin());
        has_query = true;
    }
    vorel_reranker_options_t options = vorel_reranker_options_default();
    const auto model = create_handle<vorel_reranker>(args, &options, vorel_reranker_create,
                                                     vorel_reranker_create_from_path,
                                                     vorel_reranker_create_from_gguf_path, vorel_reranker_free);
    if (!model) return 1;
    TextSource source(args, std::move(documents));
    // If no query has been found yet, the first line of --input or standard input becomes it.
    if (!has_query) has_query = source.next_one(&query);
    if (source.failed()) return 1;
    if (!has_query) return usage_error("rerank needs a query and at least one document");

    const bool input_order = args.text("--order") == "input";
    const size_t top = static_cast<size_t>(args.integer("--top"));
    OutputSink sink(args.text("--output"), false);
    if (!sink.ok()) return sink.report();
    JsonRecords records(&sink, args.text("--format") == "json");
    Progress progress(args, source);
    std::vector<Scored> kept;
    std::vector<const char*> pointers;
    std::uint64_t done = 0;
    const int status = for_each_chunk(
        args, &source, &progress,
        [&](const std::vector<std::string>& chunk, std::uint64_t first) {
            pointers.clear();
            for (const std::string& document : chunk) pointers.push_back(document.c_str());
            RerankResult out;
            const vorel_status_t ranked = vorel_reranker_rerank(model.get(), query.c_str(), pointers.data(),
                                                                static_cast<int>(pointers.size()), 0, &out.value);
            if (ranked != VOREL_OK) return report_failure("reranking failed", ranked);
            std::vector<Scored> scored;
            for (int k = 0; k < out.value.count; ++k) {
                const vorel_rerank_result_t& r = out.value.results[k];
                scored.push_back({first + static_cast<std::uint64_t>(r.index), r.score});
            }
            if (!input_order) {
                kept.insert(kept.end(), scored.begin(), scored.end());
                prune(&kept, top);
                return 0;
            }
            // Sorting by index makes the output follow input order, whatever order the library
            // returns results in.
            std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.index < b.index; });
            for (const Scored& s : scored) {
                if (!records.add(record(s))) return sink.report();
            }
            return sink.flush() ? 0 : sink.report();
        },
        &done);
    if (status != 0) return status;
    // A query with no documents is a usage error, just like a missing query.
    if (done == 0) return usage_error("rerank needs a query and at least one document");
    std::sort(kept.begin(), kept.end(), better);
    // Pruning can leave up to twice top minus one records, so the list is cut to top again after
    // sorting.
    if (top > 0 && kept.size() > top) kept.resize(top);
    for (const Scored& s : kept) {
        if (!records.add(record(s))) return sink.report();
    }
    // The closing of the records and the sink commit come only after every record is added;
    // progress finishes only on success.
    if (!records.finish() || !sink.commit()) return sink.report();
    progress.finish(done);
    return 0;
}
