/*
 * Runs the embed, similarity and search commands on top of a text embedding model. embed streams
 * input chunks through the model into a dense or quantized writer and commits the output only
 * after every chunk succeeds. similarity reads all texts at once and prints a cosine matrix.
 * search embeds the queries once, then either streams documents or scans the rows of a saved .npy
 * matrix. In both cases each query keeps a bounded heap of its best hits (TopDocuments), and with
 * saved vectors only the winners' lines are read back through a byte-offset index (LineIndex).
 */
#include "embed_commands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_io.h"
#include "model_choice.h"
#include "text_model.h"
#include "vector_files.h"
#include "vorel.h"

namespace {

// The best `limit` documents of one query; equal scores keep the earlier document first.
class TopDocuments {
public:
    // index is the document's position in the whole input (chunk start plus offset in the chunk),
    // or its row in a saved matrix.
    struct Hit {
        float score;
        std::uint64_t index;
        std::string text;
    };

    // The limit must be at least 1: offer() reads hits_.front() once the heap is full, and
    // search's --top has a minimum of 1.
    explicit TopDocuments(size_t limit) : limit_(limit) {}

    void offer(float score, std::uint64_t index, const std::string& text) {
        // When the heap is full, a hit that does not beat the current worst is dropped before its
        // text is copied. With limit 3 holding 0.9, 0.8 and 0.7, a score of 0.75 evicts 0.7. A
        // score equal to 0.7 with a later index is dropped.
        if (hits_.size() == limit_ && !better(Hit{score, index, {}}, hits_.front())) return;
        if (hits_.size() == limit_) {
            std::pop_heap(hits_.begin(), hits_.end(), better);
            hits_.pop_back();
        }
        hits_.push_back(Hit{score, index, text});
        std::push_heap(hits_.begin(), hits_.end(), better);
    }

    // Sets each hit's text from its index.
    template <typename TextOf>
    void fill_texts(TextOf text_of) {
        // The order of hits_ does not matter here, because only the text changes, never the score
        // or index that the heap order uses.
        for (Hit& hit : hits_) hit.text = text_of(hit.index);
    }

    // Best first.
    std::vector<Hit> ranked() const {
        // A copy is sorted so that hits_ stays a valid heap. Sorting with `better` gives highest
        // score first, and lower index first among ties.
        std::vector<Hit> out = hits_;
        std::sort(out.begin(), out.end(), better);
        return out;
    }

private:
    // The heap keeps its worst hit at the front.
    static bool better(const Hit& a, const Hit& b) {
        // With this comparator the std heap functions treat the worst hit as the largest, which is
        // why it sits at the front. The same comparator is reused for the final ranking.
        return a.score > b.score || (a.score == b.score && a.index < b.index);
    }
    size_t limit_;
    std::vector<Hit> hits_;
};

// Byte offsets of the lines of a text file, to read back only the texts of
// the hits; memory is 8 bytes per line.
class LineIndex {
public:
    // Reads the file once, recording where each line starts, and keeps the file open for the later
    // seeks in line(). A last line without a newline still counts, and a final newline adds no
    // empty line. On a read error the handle is kept and the destructor closes it.
    bool open(const std::string& path) {
        path_ = path;
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            std::perror(("vorel: cannot read " + path).c_str());
            return false;
        }
        char* line = nullptr;
        size_t capacity = 0;
        long long offset = 0;
        ssize_t length;
        while ((length = getline(&line, &capacity, file_)) >= 0) {
            // offset counts the bytes getline returned, newline included, so it is exactly where
            // the next line starts.
            offsets_.push_back(static_cast<std::uint64_t>(offset));
            offset += length;
        }
        std::free(line);
        if (std::ferror(file_)) {
            std::perror(("vorel: cannot read " + path).c_str());
            return false;
        }
        return true;
    }
    ~LineIndex() {
        if (file_ != nullptr) std::fclose(file_);
    }
    std::uint64_t lines() const { return offsets_.size(); }
    std::string line(std::uint64_t index) {
        std::string text;
        // An index past the end or a failed seek yields "". The line is read up to its newline,
        // which is left out; a '\r' before it is kept.
        if (index >= offsets_.size() || fseeko(file_, static_cast<off_t>(offsets_[index]), SEEK_SET) != 0) return text;
        for (int c; (c = std::fgetc(file_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
        return text;
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::vector<std::uint64_t> offsets_;
};

void print_results(const Args& args, const char* model_name, int dim, std::uint64_t documents,
                   const std::vector<std::string>& queries, const std::vector<TopDocuments>& tops, bool with_texts) {
    // --format is "text" or "json" for search, so anything other than "json" gives the readable
    // listing.
    const bool json = args.text("--format") == "json";
    if (!json) {
        std::printf("model: %s, dim %d, %llu documents\n", model_name, dim,
                    static_cast<unsigned long long>(documents));
    }
    for (size_t q = 0; q < queries.size(); ++q) {
        std::string out;
        if (json) {
            out = "{\"query\": ";
            append_json_string(&out, queries[q]);
            out += ", \"results\": [";
        } else {
            out = "\n" + queries[q] + "\n";
        }
        bool first = true;
        for (const TopDocuments::Hit& hit : tops[q].ranked()) {
            if (json) {
                // Each object after the first gets a leading ", " so the results array stays valid
                // JSON.
                out += first ? "{\"index\": " : ", {\"index\": ";
                out += std::to_string(hit.index) + ", \"score\": ";
                append_float(&out, hit.score);
                if (with_texts) {
                    out += ", \"text\": ";
                    append_json_string(&out, hit.text);
                }
                out += "}";
            } else {
                char score[32];
                // Each text line reads "  score  [index] text". Without texts (saved vectors
                // without --texts) the text is empty.
                std::snprintf(score, sizeof score, "  %6.3f  [%llu] ", static_cast<double>(hit.score),
                              static_cast<unsigned long long>(hit.index));
                out += score + hit.text + "\n";
            }
            first = false;
        }
        if (json) out += "]}\n";
        std::fputs(out.c_str(), stdout);
    }
}

// Scores the rows of a saved NPY matrix against the queries.
int search_saved_vectors(const Args& args, const char* model_name, const DenseResult& queries_out,
                         std::vector<TopDocuments>* tops, std::uint64_t* documents, bool* with_texts) {
    NpyMatrix matrix;
    std::string error;
    const std::string path = args.text("--vectors");
    if (!matrix.open(path, &error)) {
        std::fprintf(stderr, "vorel: cannot search %s\n", error.c_str());
        return 1;
    }
    const int dim = queries_out.value.dim;
    if (matrix.dim() != dim) {
        std::fprintf(stderr, "vorel: %s holds vectors of width %d, but %s gives %d\n", path.c_str(), matrix.dim(),
                     model_name, dim);
        return 1;
    }
    LineIndex texts;
    *with_texts = args.given("--texts");
    if (*with_texts) {
        if (!texts.open(args.text("--texts"))) return 1;
        if (texts.lines() != matrix.rows()) {
            std::fprintf(stderr, "vorel: %s holds %llu vectors but %s has %llu lines\n", path.c_str(),
                         static_cast<unsigned long long>(matrix.rows()), args.text("--texts").c_str(),
                         static_cast<unsigned long long>(texts.lines()));
            return 1;
        }
    }
    static const std::string kNoText;
    // Rows form the outer loop, so each saved row is read once and scored against every query.
    for (std::uint64_t r = 0; r < matrix.rows(); ++r) {
        for (size_t q = 0; q < tops->size(); ++q) {
            // The query vectors are stored one after another, dim floats each, so query q starts
            // at q*dim.
            const float* query = queries_out.value.data + q * static_cast<size_t>(dim);
            (*tops)[q].offer(vorel_cosine_similarity(query, matrix.row(r), dim), r, kNoText);
        }
    }
    if (*with_texts) {
        // Only the hits' texts are read back; the scores above never needed them.
        for (TopDocuments& top : *tops) top.fill_texts([&](std::uint64_t index) { return texts.line(index); });
    }
    *documents = matrix.rows();
    return 0;
}

}  // namespace

// The checks run in order: model source, input kind, and --calibration only with int8, all before
// the model is opened. The sink is committed only after every chunk is written and at least one
// text was read.
int run_embed(const Args& args) {
    if (!one_model_source(args)) return 2;
    const int input = input_kind(args);
    if (input < 0) return 2;
    const std::string format = args.text("--format");
    const bool quantized = format == "int8" || format == "binary";
    if (args.given("--calibration") && format != "int8") return usage_error("--calibration goes with --format int8");
    const auto model = open_text_model(args);
    if (!model) return 1;
    TextSource source(args, args.positional());
    OutputSink sink(args.text("--output"), DenseWriter::needs_seekable_sink(format));
    if (!sink.ok()) return sink.report();
    // For int8 and binary, the dense writer is given "f32" and is never written to or finished;
    // the quantized writer writes the rows instead.
    DenseWriter writer(&sink, quantized ? "f32" : format);
    QuantizedWriter codes(&sink, format == "binary", args.text("--calibration"));
    Progress progress(args, source);
    std::uint64_t done = 0;
    const int status = for_each_chunk(
        args, &source, &progress,
        [&](const std::vector<std::string>& chunk, std::uint64_t) {
            DenseResult out;
            if (!embed_texts(model.get(), chunk, input, &out)) return 1;
            const vorel_embeddings_t& v = out.value;
            // If the quantized writer fails while the sink is still fine, it returns 1; otherwise
            // the sink's own report gives the status.
            if (quantized && !codes.rows(v.data, v.count, v.dim)) return sink.ok() ? 1 : sink.report();
            // Short-circuiting skips the dense writer for quantized formats. Flushing after every
            // chunk keeps memory bounded by --chunk-size.
            const bool written = (quantized || writer.rows(v.data, v.count, v.dim)) && sink.flush();
            return written ? 0 : sink.report();
        },
        &done);
    if (status != 0) return status;
    // An empty input leaves the sink uncommitted and fails with status 1.
    if (done == 0) {
        std::fprintf(stderr, "vorel: no texts to embed\n");
        return 1;
    }
    if ((!quantized && !writer.finish()) || !sink.commit()) return sink.report();
    progress.finish(done);
    return 0;
}

int run_similarity(const Args& args) {
    if (!one_model_source(args)) return 2;
    const auto model = open_text_model(args);
    if (!model) return 1;
    TextSource source(args, args.positional());
    std::vector<std::string> texts;
    // A limit of size_t(-1) reads every text in one call, so memory and the printed n-by-n matrix
    // grow with the input.
    source.next(static_cast<size_t>(-1), &texts);
    if (source.failed()) return 1;
    if (texts.empty()) {
        std::fprintf(stderr, "vorel: no texts to embed\n");
        return 1;
    }
    DenseResult out;
    // The texts go to the model plainly, without a query or passage prompt.
    if (!embed_texts(model.get(), texts, VOREL_TEXT_INPUT_PLAIN, &out)) return 1;
    const vorel_embeddings_t& result = out.value;
    std::printf("model: %s, dim %d\n\n", vorel_text_embedding_model_name(model.get()), result.dim);
    for (int i = 0; i < result.count; ++i) std::printf("  [%d] %s\n", i, texts[static_cast<size_t>(i)].c_str());
    std::printf("\ncosine similarity\n      ");
    for (int j = 0; j < result.count; ++j) std::printf("%7s", ("[" + std::to_string(j) + "]").c_str());
    std::printf("\n");
    // Row i and column j give the cosine of texts i and j.
    for (int i = 0; i < result.count; ++i) {
        std::printf("%-6s", ("[" + std::to_string(i) + "]").c_str());
        for (int j = 0; j < result.count; ++j) {
            std::printf("%7.3f", vorel_cosine_similarity(result.data + static_cast<size_t>(i) * result.dim,
                                                         result.data + static_cast<size_t>(j) * result.dim,
                                                         result.dim));
        }
        std::printf("\n");
    }
    return 0;
}

int run_search(const Args& args) {
    const std::vector<std::string>& queries = args.texts("--query");
    // Validation ends before the model opens, so usage mistakes fail fast with status 2.
    if (queries.empty()) return usage_error("search needs at least one --query");
    const bool saved = args.given("--vectors");
    if (saved && (!args.positional().empty() || args.given("--input"))) {
        return usage_error("search takes documents or --vectors, not both");
    }
    if (!saved && args.given("--texts")) return usage_error("--texts goes with --vectors");
    if (!one_model_source(args)) return 2;
    const auto model = open_text_model(args);
    if (!model) return 1;
    DenseResult query_vectors;
    // Queries and documents each behind the model's own prompt.
    if (!embed_texts(model.get(), queries, VOREL_TEXT_INPUT_QUERY, &query_vectors)) return 1;
    const int dim = query_vectors.value.dim;
    const char* model_name = vorel_text_embedding_model_name(model.get());

    // Each query gets its own heap of --top entries (default 3).
    std::vector<TopDocuments> tops(queries.size(), TopDocuments(static_cast<size_t>(args.integer("--top"))));
    std::uint64_t documents = 0;
    // Streamed documents always carry their text. Only the saved-vector path may turn this off,
    // when --texts is absent.
    bool with_texts = true;
    if (saved) {
        const int status = search_saved_vectors(args, model_name, query_vectors, &tops, &documents, &with_texts);
        if (status != 0) return status;
    } else {
        TextSource source(args, args.positional());
        Progress progress(args, source);
        const int status = for_each_chunk(
            args, &source, &progress,
            [&](const std::vector<std::string>& chunk, std::uint64_t first) {
                DenseResult out;
                if (!embed_texts(model.get(), chunk, VOREL_TEXT_INPUT_PASSAGE, &out)) return 1;
                for (size_t d = 0; d < chunk.size(); ++d) {
                    const float* document = out.value.data + d * static_cast<size_t>(dim);
                    for (size_t q = 0; q < queries.size(); ++q) {
                        const float* query = query_vectors.value.data + q * static_cast<size_t>(dim);
                        // first+d is the document's position across all chunks, so indices keep
                        // counting from one chunk to the next.
                        tops[q].offer(vorel_cosine_similarity(query, document, dim), first + d, chunk[d]);
                    }
                }
                return 0;
            },
            &documents);
        if (status != 0) return status;
        // An empty document stream is a usage error with status 2, unlike embed, which returns 1.
        if (documents == 0) return usage_error("no documents to search");
        progress.finish(documents);
    }
    print_results(args, model_name, dim, documents, queries, tops, with_texts);
    // The flush reports a write error on standard output (a full disk, a closed pipe) as status 1
    // instead of exiting 0.
    if (std::fflush(stdout) != 0) {
        std::perror("vorel: cannot write standard output");
        return 1;
    }
    return 0;
}
