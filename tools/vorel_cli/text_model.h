// The text model of the embedding commands, used as its authors intend: the
// options of how it is used (--dim, --pooling), queries and passages behind
// the model's own prompts (--query, --passage), and the compact int8 and
// binary outputs of 'vorel embed'.
#pragma once

#include <string>
#include <vector>

#include "cli_io.h"
#include "cli_options.h"
#include "model_choice.h"
#include "vorel.h"

// From --model-dir, --gguf or --model, with --threads, --batch-size, --dim
// and --pooling where the command takes them. Null after printing the
// library's message.
HandlePtr<vorel_text_embedding> open_text_model(const Args& args);

// VOREL_TEXT_INPUT_QUERY for --query, _PASSAGE for --passage, else _PLAIN;
// -1 after a usage message when both are given.
int input_kind(const Args& args);

// Embeds texts in one call as `input`; prints the library's message on failure.
bool embed_texts(vorel_text_embedding* model, const std::vector<std::string>& texts, vorel_text_input_t input,
                 DenseResult* out);

// Rows written raw as int8 codes (over per-dimension ranges) or packed sign
// bits, with the row width on standard error.
class QuantizedWriter {
public:
    // binary: sign bits; else int8 codes over the ranges of the float32 NPY
    // file `calibration` when not empty, else of the first rows written.
    QuantizedWriter(OutputSink* sink, bool binary, std::string calibration);
    // False after printing why (a calibration file that cannot be read or
    // does not fit, a write error).
    bool rows(const float* data, int count, int dim);

private:
    bool set_ranges(const float* data, int count, int dim);
    OutputSink* sink_;
    bool binary_;
    std::string calibration_;
    std::vector<float> lo_, hi_;
    std::vector<unsigned char> codes_;
    int dim_ = -1;
};
