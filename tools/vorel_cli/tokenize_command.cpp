/*
 * Counts the tokens of each input text the way the text model embeds it, and streams one JSON
 * object per text to standard output. run_tokenize first checks the model options and the input
 * kind, then opens the model. It reads the texts in chunks of kTextsAtATime and tokenizes each one
 * behind the model's prompt for that kind, flushing the sink after each chunk. The sink is
 * committed only after the source has been read without failure and at least one text was seen.
 */
#include "tokenize_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli_io.h"
#include "text_model.h"
#include "vector_files.h"

namespace {

// Texts pulled from the source per round; the sink is flushed once per round, so output appears
// while a long input is still being read.
constexpr size_t kTextsAtATime = 1024;

}  // namespace

int run_tokenize(const Args& args) {
    if (!one_model_source(args)) return 2;
    const int input = input_kind(args);
    if (input < 0) return 2;
    const auto model = open_text_model(args);
    if (!model) return 1;
    // Fetched once and prepended to every text, so each count includes the prompt's tokens as the
    // model would add them.
    const std::string prompt = vorel_text_embedding_prompt(model.get(), input);
    // A maximum length of 0 makes `limit > 0` false, so no text is then reported as truncated.
    const size_t limit = static_cast<size_t>(vorel_text_embedding_max_length(model.get()));
    const bool with_ids = args.flag("--ids");

    TextSource source(args, args.positional());
    OutputSink sink("", false);
    JsonRecords records(&sink, false);
    std::vector<std::string> chunk;
    std::vector<int32_t> ids;
    std::uint64_t done = 0;
    while (source.next(kTextsAtATime, &chunk)) {
        for (const std::string& text : chunk) {
            const std::string prompted = prompt + text;
            size_t count = 0;
            // The first call passes a null buffer of size 0 and only asks for the count; the
            // second call, made only with --ids, fills a buffer resized to exactly that count.
            vorel_status_t status = vorel_text_embedding_tokenize(model.get(), prompted.c_str(), 1, nullptr, 0, &count);
            if (status == VOREL_OK && with_ids) {
                ids.resize(count);
                status = vorel_text_embedding_tokenize(model.get(), prompted.c_str(), 1, ids.data(), count, &count);
            }
            if (status != VOREL_OK) return report_failure("tokenizing failed", status);
            std::string record = "{\"tokens\": " + std::to_string(count) +
                                 ", \"truncated\": " + (limit > 0 && count > limit ? "true" : "false");
            if (with_ids) {
                record += ", \"ids\": [";
                for (size_t i = 0; i < count; ++i) record += (i ? "," : "") + std::to_string(ids[i]);
                record += "]";
            }
            // The records were built with array set to false, so each add writes one object
            // followed by a newline.
            if (!records.add(record + "}")) return sink.report();
        }
        done += chunk.size();
        if (!sink.flush()) return sink.report();
    }
    // A failed read of the source returns 1 without committing the sink.
    if (source.failed()) return 1;
    // An input holding no texts at all is an error rather than an empty output.
    if (done == 0) {
        std::fprintf(stderr, "vorel: no texts to tokenize\n");
        return 1;
    }
    if (!records.finish() || !sink.commit()) return sink.report();
    return 0;
}
