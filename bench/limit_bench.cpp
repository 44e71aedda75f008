// How close the library comes to the machine's limit at default settings.
//
// - ONNX Runtime's own fp32 MatMul and u8s8 MatMulInteger rates on the matrix
//   products of one encoder layer (the model's widths, ROWS token rows per
//   run, the library's default thread count);
// - the library's model FLOP rate at default settings (matrix products and
//   attention of the real tokens, padding not counted) as a percentage of
//   those rates, for the fp32 model and, when given, its int8 form;
// - ratios in the same run: defaults / explicit all-core threads, defaults /
//   one thread (what the runtime's own default gave on a 2-core machine
//   before the library chose the count), int8 / fp32;
// - ONNX Runtime's per-operator profile of each model (the fp32 one as written
//   and as the library loads it, rewritten).
//
// usage: limit_bench MODEL_DIR [INT8_MODEL_DIR|-] [N_TEXTS=2000] [ROUNDS=3] [ROWS=1024]
// MODEL_DIR: make_fixtures.py encoder --preset realistic; INT8_MODEL_DIR the
// same with --int8. The GEMM graphs are generated beside MODEL_DIR.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "common/corpus.h"
#include "common/library_runs.h"
#include "common/text_batches.h"
#include "frame/model_files.h"
#include "runtime/cpu_budget.h"
#include "runtime/graph_fusion.h"
#include "vorel.h"

namespace {

using namespace benchutil;

// Encoder sizes read from config.json; 0 marks a member that was not found.
struct Shape {
    int32_t layers = 0, hidden = 0, heads = 0, intermediate = 0;
};

// parse_config_members fills each listed field from the key of the same name. Layers, hidden and
// intermediate must come out positive, or the process exits.
Shape read_shape(const std::string& dir) {
    Shape s;
    vorel::detail::parse_config_members(vorel::detail::read_file_to_string(dir + "/config.json"),
                                        {{"num_hidden_layers", &s.layers},
                                         {"hidden_size", &s.hidden},
                                         {"num_attention_heads", &s.heads},
                                         {"intermediate_size", &s.intermediate}});
    if (s.layers <= 0 || s.hidden <= 0 || s.intermediate <= 0) {
        std::fprintf(stderr, "%s/config.json lacks the encoder's shape\n", dir.c_str());
        std::exit(1);
    }
    return s;
}

// Matrix products and attention of one text of `tokens` real tokens.
double text_flops(const Shape& s, double tokens) {
    const double h = s.hidden, i = s.intermediate;
    const double linear = 2.0 * tokens * (4.0 * h * h + 2.0 * h * i);
    const double attention = 2.0 * 2.0 * tokens * tokens * h;  // scores and their weighted sum
    return s.layers * (linear + attention);
}

// A null status means success; any other status prints the runtime's message and ends the process.
void check(const OrtApi& api, OrtStatus* status) {
    if (status == nullptr) return;
    std::fprintf(stderr, "ONNX Runtime: %s\n", api.GetErrorMessage(status));
    std::exit(1);
}

// One GEMM graph of make_fixtures.py gemm, run on random inputs.
class GemmSession {
public:
    // The session gets every graph optimisation, the given intra-op thread count and one inter-op
    // thread. Two inputs follow, rows x hidden and rows x intermediate, named "x" plus the width
    // (x384 for hidden 384). These names must match the graph's input names.
    GemmSession(const std::string& path, int threads, bool integer, const Shape& s, int rows) : api_(vorel::detail::ort_api()) {
        OrtSessionOptions* options = nullptr;
        check(api_, api_.CreateSessionOptions(&options));
        check(api_, api_.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
        check(api_, api_.SetIntraOpNumThreads(options, threads));
        check(api_, api_.SetInterOpNumThreads(options, 1));
        check(api_, api_.CreateSession(vorel::detail::ort_env(), path.c_str(), options, &session_));
        api_.ReleaseSessionOptions(options);
        OrtMemoryInfo* memory = nullptr;
        check(api_, api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
        // A fixed seed gives the same inputs on every run.
        std::mt19937 rng(1);
        for (int width : {s.hidden, s.intermediate}) {
            names_.push_back("x" + std::to_string(width));
            const int64_t shape[2] = {rows, width};
            const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(width);
            OrtValue* value = nullptr;
            if (integer) {
                // The tensors wrap these buffers without copying, so bytes_ and floats_ own them
                // for the session's life. Growing the outer vector moves the inner vectors, but
                // their heap data, and so the tensor pointers, stay put.
                bytes_.emplace_back(n);
                for (uint8_t& b : bytes_.back()) b = static_cast<uint8_t>(rng());
                check(api_, api_.CreateTensorWithDataAsOrtValue(memory, bytes_.back().data(), n, shape, 2,
                                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, &value));
            } else {
                // The float graph gets standard-normal values; the integer graph gets uniform
                // random bytes.
                floats_.emplace_back(n);
                std::normal_distribution<float> normal;
                for (float& f : floats_.back()) f = normal(rng);
                check(api_, api_.CreateTensorWithDataAsOrtValue(memory, floats_.back().data(), n * sizeof(float),
                                                                shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
            }
            inputs_.push_back(value);
        }
        // The memory info is needed only while the tensors are created, so it is released here.
        api_.ReleaseMemoryInfo(memory);
        // All six layer products are requested as outputs, so every run computes each of them.
        for (const char* name : {"y_q", "y_k", "y_v", "y_o", "y_up", "y_down"}) outputs_.push_back(name);
        // One run happens in the constructor, before any timing by the caller.
        run();  // warm-up: prepacked weights, arena
    }
    ~GemmSession() {
        for (OrtValue* v : inputs_) api_.ReleaseValue(v);
        api_.ReleaseSession(session_);
    }
    GemmSession(const GemmSession&) = delete;
    GemmSession& operator=(const GemmSession&) = delete;

    // Only Run is timed. The output values the runtime allocates are released afterwards, outside
    // the measured span.
    double run() {
        std::vector<const char*> input_names;
        for (const std::string& n : names_) input_names.push_back(n.c_str());
        std::vector<OrtValue*> produced(outputs_.size(), nullptr);
        const auto t = Clock::now();
        check(api_, api_.Run(session_, nullptr, input_names.data(), inputs_.data(), inputs_.size(), outputs_.data(),
                             outputs_.size(), produced.data()));
        const double s = seconds_since(t);
        for (OrtValue* v : produced) api_.ReleaseValue(v);
        return s;
    }

private:
    // Reference to the API table returned by ort_api(), used for every runtime call.
    const OrtApi& api_;
    OrtSession* session_ = nullptr;
    std::vector<std::string> names_;
    std::vector<std::vector<uint8_t>> bytes_;
    std::vector<std::vector<float>> floats_;
    std::vector<OrtValue*> inputs_;
    std::vector<const char*> outputs_;
};

// The model as handles load it: rewritten by the load-time fusion into a
// temporary file (removed by the caller), or the model as written when
// nothing fuses.
std::string model_as_loaded(const std::string& dir) {
    // An empty result means nothing fused, and the model file is used as written.
    const std::string fused =
        vorel::detail::fuse_encoder_graph(vorel::detail::read_file_to_string(dir + "/model.onnx"));
    if (fused.empty()) return dir + "/model.onnx";
    // The process id in the name keeps concurrent runs from overwriting each other's file.
    const std::string path = "/tmp/vorel_limit_fused_" + std::to_string(::getpid()) + ".onnx";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(fused.data(), 1, fused.size(), f) != fused.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// ONNX Runtime's profile of the model over the corpus in batches of 32,
// summed per operator type; `as_loaded`: the graph the library runs.
void print_profile(const std::string& dir, const std::vector<std::string>& texts, int threads, bool as_loaded) {
    // The corpus is tokenised into padded batches of 32 before the session starts, so only
    // inference is profiled.
    vorel::detail::TokenizerWrapper tok = load_tokenizer(dir);
    std::vector<PaddedBatch> batches = pre_tokenise(tok, texts.data(), texts.size(), 32);
    const std::string model = as_loaded ? model_as_loaded(dir) : dir + "/model.onnx";
    std::string path;
    {
        // The inner scope destroys the session before its model file may be removed and before the
        // profile is read. end_profiling returns the path of the profile file.
        BareSession session(model, threads, false, "/tmp/vorel_limit_profile");
        for (const PaddedBatch& b : batches) session.run(b, "last_hidden_state", [](const float*) {});
        path = session.end_profiling();
    }
    // Only a temporary fused file is removed, never the model.onnx in dir.
    if (model != dir + "/model.onnx") std::remove(model.c_str());
    // The profile is a JSON array of events; the file is deleted once it is parsed.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(vorel::detail::read_file_to_string(path).c_str()),
                                                  cJSON_Delete);
    std::remove(path.c_str());
    if (!root) {
        std::printf("  (profile %s did not parse)\n", path.c_str());
        return;
    }
    std::map<std::string, double> by_op;
    double total = 0;
    const cJSON* event = nullptr;
    cJSON_ArrayForEach(event, root.get()) {
        const cJSON* cat = cJSON_GetObjectItem(event, "cat");
        const cJSON* args = cJSON_GetObjectItem(event, "args");
        const cJSON* op = args != nullptr ? cJSON_GetObjectItem(args, "op_name") : nullptr;
        const cJSON* dur = cJSON_GetObjectItem(event, "dur");
        // Only events in category "Node" that carry an op_name and a numeric dur count. dur is in
        // microseconds, which is why the print divides by 1000 to show ms.
        if (!cJSON_IsString(cat) || std::string(cat->valuestring) != "Node" || !cJSON_IsString(op) ||
            !cJSON_IsNumber(dur)) {
            continue;
        }
        by_op[op->valuestring] += dur->valuedouble;
        total += dur->valuedouble;
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [op, us] : by_op) sorted.emplace_back(us, op);
    // Reverse iterators sort in descending order: by time first, then by operator name, also
    // descending, when times tie.
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [us, op] : sorted) {
        // The list stops at the first operator below 0.1% of the total node time.
        if (us / total < 0.001) break;
        std::printf("  %-32s %6.1f %%  %9.1f ms\n", op.c_str(), 100.0 * us / total, us / 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL_DIR [INT8_MODEL_DIR|-] [N_TEXTS] [ROUNDS] [ROWS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // A "-" or a missing argument means no int8 model is used.
    const std::string int8_dir = argc > 2 && std::string(argv[2]) != "-" ? argv[2] : "";
    const size_t n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const int rows = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1024;
    // The library's CPU budget sets the threads for the GEMM sessions, the explicit all-core
    // handle and the profiles.
    const int threads = vorel::detail::cpu_budget();
    const Shape shape = read_shape(dir);

    // The GEMM graphs at the model's widths, made once beside the model.
    const std::string gemm_dir = dir + "-gemm-" + std::to_string(rows);
    // The GEMM directory is named from the model directory and the row count, for example
    // enc-gemm-1024. It is generated only when gemm-u8s8.onnx is missing.
    if (!vorel::detail::is_regular_file(gemm_dir + "/gemm-u8s8.onnx")) {
        const std::string line = "/usr/bin/python3 '" VOREL_SOURCE_DIR "/tools/fixtures/make_fixtures.py' gemm --rows " +
                                 std::to_string(rows) + " --hidden " + std::to_string(shape.hidden) +
                                 " --intermediate " + std::to_string(shape.intermediate) + " --out '" + gemm_dir + "'";
        // The generator runs with llama.cpp's gguf-py on PYTHONPATH; if it exits with a nonzero
        // status, the benchmark returns 1.
        if (std::system(("PYTHONPATH='" VOREL_LLAMA_SRC_DIR "/gguf-py' " + line).c_str()) != 0) return 1;
    }
    // Operations in one GEMM run: the linear term of text_flops for one layer of rows tokens,
    // without attention. Rows 1024, hidden 384 and intermediate 1536 give 2 * 1024 * 1769472,
    // about 3.62 GFLOP.
    const double gemm_flops = 2.0 * rows * (4.0 * shape.hidden * shape.hidden + 2.0 * shape.hidden * shape.intermediate);

    const auto texts = benchcorpus::mixed_texts(n, 8, 256);
    std::vector<const char*> p;
    for (const auto& t : texts) p.push_back(t.c_str());
    vorel::detail::TokenizerWrapper tok = load_tokenizer(dir);
    double tokens = 0, model_flops = 0;
    // The sum runs text by text because attention grows with the square of each text's length. One
    // total token count would misstate that term.
    for (size_t count : token_counts(tok, texts.data(), n)) {
        tokens += static_cast<double>(count);
        model_flops += text_flops(shape, static_cast<double>(count));
    }
    std::printf("%zu texts, %.0f real tokens, %.1f GFLOP; %d layers, hidden %d, intermediate %d; threads %d\n", n,
                tokens, model_flops / 1e9, shape.layers, shape.hidden, shape.intermediate, threads);
    std::printf("median of %d interleaved rounds after one warm-up each\n\n", rounds);

    GemmSession fp32(gemm_dir + "/gemm-fp32.onnx", threads, false, shape, rows);
    GemmSession u8s8(gemm_dir + "/gemm-u8s8.onnx", threads, true, shape, rows);
    // open_text_model(dir, threads, pool) is used with threads 0 for the library's defaults, the
    // budget count for explicit all-core threads, and 1 for a single thread.
    vorel_text_embedding* defaults = open_text_model(dir, 0, 0);
    vorel_text_embedding* explicit_all = open_text_model(dir, threads, 0);
    vorel_text_embedding* one = open_text_model(dir, 1, 0);
    vorel_text_embedding* int8 = int8_dir.empty() ? nullptr : open_text_model(int8_dir, 0, 0);
    // A null int8 handle is skipped; every other handle gets one untimed pass over the corpus.
    for (vorel_text_embedding* h : {defaults, explicit_all, one, int8}) {
        if (h != nullptr) embed_seconds(h, p);  // warm-up
    }
    std::vector<double> fp32_s, u8s8_s, default_s, explicit_s, one_s, int8_s;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> g, q;
        // Each round takes the median of ten alternating fp32 and u8s8 GEMM runs, then times one
        // corpus pass on each handle.
        for (int k = 0; k < 10; ++k) {
            g.push_back(fp32.run());
            q.push_back(u8s8.run());
        }
        fp32_s.push_back(median(g));
        u8s8_s.push_back(median(q));
        default_s.push_back(embed_seconds(defaults, p));
        explicit_s.push_back(embed_seconds(explicit_all, p));
        one_s.push_back(embed_seconds(one, p));
        if (int8 != nullptr) int8_s.push_back(embed_seconds(int8, p));
        std::fprintf(stderr, "round %d done\n", r + 1);
    }
    // Rate in GFLOP/s, or GOP/s for u8s8: operations per run divided by the median of the round
    // medians, then by 1e9.
    const double fp32_rate = gemm_flops / median(fp32_s) / 1e9, u8s8_rate = gemm_flops / median(u8s8_s) / 1e9;
    const double d = median(default_s), e = median(explicit_s), o = median(one_s);
    std::printf("ONNX Runtime GEMM, %d rows x the layer's products: fp32 %.1f GFLOP/s, u8s8 %.1f GOP/s\n", rows,
                fp32_rate, u8s8_rate);
    std::printf("library fp32 at defaults: %.2f s, %.1f texts/s, %.1f GFLOP/s = %.1f %% of the fp32 GEMM rate\n", d,
                n / d, model_flops / d / 1e9, 100.0 * model_flops / d / 1e9 / fp32_rate);
    // e / d is the speed at defaults relative to explicit threads: 10 s at defaults and 9.5 s
    // explicit give 0.950.
    std::printf("defaults / explicit %d threads: %.3f (time ratio %.2f s / %.2f s; goal >= 0.95 as speed)\n", threads,
                e / d, d, e);
    // o / d says how many times faster the defaults ran than one thread.
    std::printf("defaults / one thread (the runtime's own default here before): %.2fx faster\n", o / d);
    if (int8 != nullptr) {
        const double q = median(int8_s);
        std::printf("library int8 at defaults: %.2f s, %.1f texts/s, %.1f GOP/s = %.1f %% of the u8s8 GEMM rate; "
                    "int8 / fp32 %.2fx\n",
                    q, n / q, model_flops / q / 1e9, 100.0 * model_flops / q / 1e9 / u8s8_rate, d / q);
    }
    for (vorel_text_embedding* h : {defaults, explicit_all, one, int8}) vorel_text_embedding_free(h);

    // The profiles run after all handles are freed, each in its own session at the budget's thread
    // count.
    std::printf("\nONNX Runtime profile, fp32 model as written (%d threads, batches of 32):\n", threads);
    print_profile(dir, texts, threads, false);
    std::printf("\nONNX Runtime profile, fp32 model as the library loads it (rewritten):\n");
    print_profile(dir, texts, threads, true);
    if (!int8_dir.empty()) {
        std::printf("\nONNX Runtime profile, int8 model as the library loads it:\n");
        print_profile(int8_dir, texts, threads, true);
    }
    return 0;
}
