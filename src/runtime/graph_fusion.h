// A rewrite of an ONNX model's bytes that the runtime's own optimiser does not
// make on graphs with an open sequence length or computed reshape shapes, as
// exporters write BERT-family encoders:
// - each residual sum that feeds a LayerNormalization (LayerNorm(sublayer +
//   bias + residual), the post-norm transformer block) becomes one
//   com.microsoft SkipLayerNormalization node, which adds, normalises and
//   applies the bias in one pass instead of three (ONNX Runtime fuses this
//   itself only when every dimension but the batch is a fixed number);
// - each self-attention block (query, key and value projections, scaled
//   scores with the padding mask, softmax, context) becomes one com.microsoft
//   Attention node (QAttention when the projections are dynamically quantized
//   int8) with the three projections packed into one matrix product.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vorel::detail {

struct GraphFusionReport {
    size_t fused = 0;        // Add + LayerNormalization pairs replaced
    size_t biases = 0;       // of those, with the sublayer's bias add folded in
    size_t attentions = 0;   // self-attention blocks replaced by one (Q)Attention node
};

// The rewritten model, or an empty string when nothing matched or the bytes
// are not a model this rewrite understands (external tensor data, malformed
// or unusual encodings): the caller then loads the original. Never throws
// for bad input. Only sums whose one operand is a LayerNormalization output
// (the residual stream) and whose other operand is computed by a node are
// fused, so both have the full [batch, sequence, hidden] shape in the
// transformer blocks this is meant for; callers still check the rewritten
// model on a small input before they rely on it.
std::string fuse_encoder_graph(std::string_view model, GraphFusionReport* report = nullptr);

// The same rewrite handed to `sink` piece by piece, in order, so a caller can
// write it out without holding a second copy of the model; false (and no
// call of sink) when there is nothing to rewrite. The sink may throw; the
// exception passes through.
using GraphFusionSink = std::function<void(std::string_view)>;
bool fuse_encoder_graph(std::string_view model, const GraphFusionSink& sink,
                               GraphFusionReport* report = nullptr);

}  // namespace vorel::detail
