// The graph rewrite (residual norms, self-attention) that handle loading applies to ONNX model bytes
// before the runtime sees them: arbitrary bytes must give either no rewrite
// or a model that the rewrite, run again, finds nothing more to fuse in (it
// fuses every match in one pass). The runtime's own model parser is not
// fuzzed here.
#include <cstdlib>
#include <string_view>

#include "runtime/graph_fusion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view model(reinterpret_cast<const char*>(data), size);
    vorel::detail::GraphFusionReport report;
    const std::string fused = vorel::detail::fuse_encoder_graph(model, &report);
    if (fused.empty() != (report.fused == 0 && report.attentions == 0)) std::abort();
    if (!fused.empty() && !vorel::detail::fuse_encoder_graph(fused).empty()) std::abort();
    return 0;
}
