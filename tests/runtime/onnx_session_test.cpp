// OnnxSession on the generated BERT-style encoders: loading, names, running,
// output choice, the fixed session settings and failures.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/error.h"
#include "runtime/cpu_budget.h"
#include "runtime/onnx_session.h"
#include "support/model_fixtures.h"

namespace vorel::detail {
namespace {

using vorel::test::fixture_path;
using vorel::test::read_file;
using Names = std::vector<std::string>;

// Each model has its own fixture directory; for example, "tiny-bert" resolves to
// models/tiny-bert/model.onnx.
std::string model_path(const std::string& model) { return fixture_path("models/" + model + "/model.onnx"); }

// reference.json beside each generated model: inputs and the outputs a numpy
// forward pass computed from the same weights.
struct Reference {
    // batch counts the rows of the most recently read table, and seq is the length of its last
    // row. The three tables share one shape, so the last table read stands for all of them.
    int64_t batch = 0, seq = 0;
    // Each table is flattened row by row, so element [b][s] sits at b*seq + s.
    std::vector<int64_t> ids, mask, types;
    // Outputs are kept in the order reference.json lists them, and they are compared by position
    // with the session's outputs.
    std::vector<OnnxSession::TensorResult> outputs;
};

Reference load_reference(const std::string& model) {
    // The unique_ptr releases the parsed tree with cJSON_Delete on every exit, including the throw
    // just below.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(
        cJSON_Parse(read_file(fixture_path("models/" + model + "/reference.json")).c_str()), cJSON_Delete);
    if (!root) throw std::runtime_error("bad reference.json of " + model);
    Reference ref;
    // Reads one two-dimensional integer table. batch is reset on each call, so it counts only this
    // table's rows. cJSON stores numbers as doubles, and token ids of this size convert exactly.
    auto table = [&](const char* key, std::vector<int64_t>& out) {
        const cJSON* row = nullptr;
        ref.batch = 0;
        // For a missing key, cJSON_GetObjectItem returns null. The loop then runs zero times,
        // leaving the table empty and batch at 0.
        cJSON_ArrayForEach(row, cJSON_GetObjectItem(root.get(), key)) {
            ref.seq = cJSON_GetArraySize(row);
            const cJSON* value = nullptr;
            cJSON_ArrayForEach(value, row) out.push_back(static_cast<int64_t>(value->valuedouble));
            ++ref.batch;
        }
    };
    table("input_ids", ref.ids);
    table("attention_mask", ref.mask);
    table("token_type_ids", ref.types);
    const cJSON* output = nullptr;
    cJSON_ArrayForEach(output, cJSON_GetObjectItem(root.get(), "outputs")) {
        OnnxSession::TensorResult result;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(output, "shape")) result.shape.push_back(item->valueint);
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(output, "data")) {
            result.data.push_back(static_cast<float>(item->valuedouble));
        }
        ref.outputs.push_back(result);
    }
    return ref;
}

// Runs the session on the reference input of a model.
std::vector<OnnxSession::TensorResult> run_reference(OnnxSession& session, const Reference& ref, int output_index) {
    // An output_index of -1 requests every output. The input pointers come from ref, which
    // outlives the call.
    return session.run(ref.ids.data(), ref.mask.data(), ref.types.data(), ref.batch, ref.seq, output_index);
}

void expect_close(const OnnxSession::TensorResult& actual, const OnnxSession::TensorResult& expected,
                  const std::string& what) {
    // Shapes and sizes are checked with ASSERT first, so the element loop never reads past the end
    // of either vector.
    ASSERT_EQ(actual.shape, expected.shape) << what;
    ASSERT_EQ(actual.data.size(), expected.data.size()) << what;
    for (size_t i = 0; i < actual.data.size(); ++i) {
        // This is an absolute per-element tolerance. The first element outside it returns from
        // this helper, so only one mismatch is reported.
        ASSERT_NEAR(actual.data[i], expected.data[i], 2e-3) << what << " element " << i;
    }
}

struct ModelCase {
    const char* model;
    Names inputs;
    Names outputs;
    // Holds one expected shape per output, in the same order as outputs.
    std::vector<std::vector<int64_t>> shapes;  // for the reference input: batch 2, sequence 7, hidden 32
};

class GeneratedModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GeneratedModels, RunWithDeclaredNamesShapesAndValues) {
    const ModelCase& c = GetParam();
    OnnxSession session;
    session.load_from_file(model_path(c.model), 1, 0);
    ASSERT_TRUE(session.loaded());
    EXPECT_EQ(session.input_names(), c.inputs);
    EXPECT_EQ(session.output_names(), c.outputs);

    const Reference ref = load_reference(c.model);
    // With -1, every output comes back in declared order, so index i lines up with both
    // c.outputs[i] and ref.outputs[i].
    std::vector<OnnxSession::TensorResult> results = run_reference(session, ref, -1);
    ASSERT_EQ(results.size(), c.outputs.size());
    ASSERT_EQ(ref.outputs.size(), c.outputs.size());
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].shape, c.shapes[i]) << c.outputs[i];
        expect_close(results[i], ref.outputs[i], c.outputs[i]);
    }
}

// These are the shapes for the reference input: batch 2, sequence 7, hidden width 32.
const std::vector<int64_t> kHidden = {2, 7, 32};
const std::vector<int64_t> kPooled = {2, 32};
const Names kAllInputs = {"input_ids", "attention_mask", "token_type_ids"};

INSTANTIATE_TEST_SUITE_P(
    OnnxSession, GeneratedModels,
    ::testing::Values(
        ModelCase{"tiny-bert", kAllInputs, {"last_hidden_state"}, {kHidden}},
        ModelCase{"tiny-bert-no-token-types", {"input_ids", "attention_mask"}, {"last_hidden_state"}, {kHidden}},
        ModelCase{"tiny-bert-sentence-embedding", kAllInputs, {"last_hidden_state", "sentence_embedding"},
                  {kHidden, kPooled}},
        ModelCase{"tiny-bert-three-outputs", kAllInputs, {"sentence_embedding", "last_hidden_state", "text_embeds"},
                  {kPooled, kHidden, kPooled}},
        ModelCase{"tiny-bert-logits", kAllInputs, {"logits"}, {kPooled}},
        ModelCase{"tiny-bert-exporter-layout", kAllInputs, {"last_hidden_state"}, {kHidden}}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return vorel::test::case_name(info.param.model); });

TEST(OnnxSession, MemoryLoadMatchesFileLoad) {
    const std::string bytes = read_file(model_path("tiny-bert"));
    OnnxSession session;
    // With a thread count of 0, the session uses the whole CPU budget, as the settings test below
    // checks.
    session.load_from_memory(bytes.data(), bytes.size(), 0, 0);
    EXPECT_EQ(session.input_names(), kAllInputs);
    const Reference ref = load_reference("tiny-bert");
    auto results = run_reference(session, ref, 0);
    ASSERT_EQ(results.size(), 1u);
    expect_close(results[0], ref.outputs[0], "last_hidden_state");
}

TEST(OnnxSession, OutputIndexPicksOneOrAll) {
    OnnxSession session;
    session.load_from_file(model_path("tiny-bert-three-outputs"), 0, 0);
    const Reference ref = load_reference("tiny-bert-three-outputs");
    // -1 and out-of-range indices (3 and 99 with three outputs) all return every output rather
    // than failing.
    for (int index : {-1, 3, 99}) {
        auto all = run_reference(session, ref, index);
        ASSERT_EQ(all.size(), 3u) << "index " << index;
        EXPECT_EQ(all[0].shape, kPooled);
        EXPECT_EQ(all[1].shape, kHidden);
    }
    // An index within range returns only that output. Index 1 is last_hidden_state, which matches
    // ref.outputs[1].
    auto second = run_reference(session, ref, 1);
    ASSERT_EQ(second.size(), 1u);
    expect_close(second[0], ref.outputs[1], "last_hidden_state");
}

TEST(OnnxSession, PaddingDoesNotChangeRealTokens) {
    // The same text alone and padded behind a longer one: the attention mask
    // must keep the padding out of the real tokens' states.
    OnnxSession session;
    session.load_from_file(model_path("tiny-bert"), 1, 0);
    const std::vector<int64_t> alone_ids = {101, 2023, 102};
    const std::vector<int64_t> alone_mask = {1, 1, 1};
    // Row one repeats the three tokens of the lone text and adds two padding zeros under mask 0.
    // Row two has five real tokens, so the batch is 2 by 5.
    const std::vector<int64_t> batch_ids = {101, 2023, 102, 0, 0, 101, 1996, 2088, 2003, 102};
    const std::vector<int64_t> batch_mask = {1, 1, 1, 0, 0, 1, 1, 1, 1, 1};
    // Ten zeros cover the 2 by 5 batch. The lone run reads only the first three.
    const std::vector<int64_t> types(10, 0);
    auto alone = session.run(alone_ids.data(), alone_mask.data(), types.data(), 1, 3, 0);
    auto padded = session.run(batch_ids.data(), batch_mask.data(), types.data(), 2, 5, 0);
    ASSERT_EQ(padded[0].shape, (std::vector<int64_t>{2, 5, 32}));
    // Only row one's first three positions are compared. With a hidden width of 32, position t
    // starts at t*32 in both results.
    for (size_t t = 0; t < 3; ++t) {
        for (size_t h = 0; h < 32; ++h) {
            ASSERT_NEAR(padded[0].data[t * 32 + h], alone[0].data[t * 32 + h], 1e-4) << t << "," << h;
        }
    }
}

TEST(OnnxSession, SelectOutputPrecedence) {
    struct Case {
        const char* model;
        const char* preferred;
        int expected;
    };
    // These cases show the precedence. A single output always gives 0. A preferred name that
    // matches exactly wins. Otherwise text_embeds comes before last_hidden_state, which comes
    // before sentence_embedding. Unknown names and names differing only in case fall back to that
    // default.
    const std::vector<Case> cases = {
        {"tiny-bert", "", 0},
        {"tiny-bert", "sentence_embedding", 0},  // a single output always wins
        {"tiny-bert-logits", "", 0},
        {"tiny-bert-sentence-embedding", "", 0},  // last_hidden_state before sentence_embedding
        {"tiny-bert-sentence-embedding", "sentence_embedding", 1},
        {"tiny-bert-sentence-embedding", "no_such_output", 0},
        {"tiny-bert-three-outputs", "", 2},  // text_embeds heads the list
        {"tiny-bert-three-outputs", "last_hidden_state", 1},
        {"tiny-bert-three-outputs", "Sentence_Embedding", 2},  // names match exactly
    };
    for (const Case& c : cases) {
        OnnxSession session;
        session.load_from_file(model_path(c.model), 1, 0);
        EXPECT_EQ(session.select_output(c.preferred), c.expected) << c.model << " / " << c.preferred;
    }
}

// A copy of the runtime's table whose entries record what the session asks
// for and then forward to the real runtime.
struct Recorded {
    // Holds each thread count in call order, configuration entries as "key=value", the input names
    // of the last Run, and the memory settings in call order.
    std::vector<int> intra, inter;
    Names config;
    Names run_inputs;
    Names memory;
};
// These are globals because the entries of the runtime's table are plain function pointers that
// carry no context of their own.
Recorded g_recorded;
const OrtApi* g_real = nullptr;

// Each recorder notes its arguments and then forwards the call, so the session is really built and
// really runs.
OrtStatus* ORT_API_CALL record_intra(OrtSessionOptions* options, int n) noexcept {
    g_recorded.intra.push_back(n);
    return g_real->SetIntraOpNumThreads(options, n);
}
OrtStatus* ORT_API_CALL record_inter(OrtSessionOptions* options, int n) noexcept {
    g_recorded.inter.push_back(n);
    return g_real->SetInterOpNumThreads(options, n);
}
OrtStatus* ORT_API_CALL record_config(OrtSessionOptions* options, const char* key, const char* value) noexcept {
    g_recorded.config.push_back(std::string(key) + "=" + value);
    return g_real->AddSessionConfigEntry(options, key, value);
}
OrtStatus* ORT_API_CALL record_enable_pattern(OrtSessionOptions* options) noexcept {
    g_recorded.memory.push_back("EnableMemPattern");
    return g_real->EnableMemPattern(options);
}
OrtStatus* ORT_API_CALL record_disable_pattern(OrtSessionOptions* options) noexcept {
    g_recorded.memory.push_back("DisableMemPattern");
    return g_real->DisableMemPattern(options);
}
OrtStatus* ORT_API_CALL record_enable_arena(OrtSessionOptions* options) noexcept {
    g_recorded.memory.push_back("EnableCpuMemArena");
    return g_real->EnableCpuMemArena(options);
}
OrtStatus* ORT_API_CALL record_run(OrtSession* session, const OrtRunOptions* run_options, const char* const* names,
                                   const OrtValue* const* inputs, size_t count, const char* const* output_names,
                                   size_t output_count, OrtValue** outputs) noexcept {
    // assign replaces the previous list, so only the most recent Run's names are kept.
    g_recorded.run_inputs.assign(names, names + count);
    return g_real->Run(session, run_options, names, inputs, count, output_names, output_count, outputs);
}

const OrtApi& recording_api() {
    // A function-local static is initialised once, with thread-safe initialisation. g_real is set
    // before the real table is copied.
    static OrtApi api = [] {
        g_real = &ort_api();
        // Copying the whole table means every entry that is not replaced still calls the real
        // runtime directly.
        OrtApi copy = *g_real;
        copy.SetIntraOpNumThreads = record_intra;
        copy.SetInterOpNumThreads = record_inter;
        copy.AddSessionConfigEntry = record_config;
        copy.EnableMemPattern = record_enable_pattern;
        copy.DisableMemPattern = record_disable_pattern;
        copy.EnableCpuMemArena = record_enable_arena;
        copy.Run = record_run;
        return copy;
    }();
    // Records are cleared on every call, so a session constructed with recording_api() starts from
    // empty records.
    g_recorded = Recorded{};
    return api;
}

TEST(OnnxSession, FixedSettingsByThreadsAndQuantization) {
    struct Case {
        int threads;
        vorel_quantization_t quantization;
        std::vector<int> intra, inter;
        Names config;
    };
    // No count given: every processor the process may use, not the runtime's
    // own default of one thread per physical core.
    const int all = cpu_budget();
    // Expected settings: a thread count of 0 or below means all processors, while a positive count
    // is used as given. The inter-op count is always 1. Quantization 1 adds the two QDQ entries,
    // and 2 adds the prepacking entry. 0 and the unknown value 7 add no entries.
    const std::vector<Case> cases = {
        {0, 0, {all}, {1}, {}},
        {-3, 0, {all}, {1}, {}},
        {4, 0, {4}, {1}, {}},
        {1, 1, {1}, {1}, {"session.disable_quant_qdq=0", "session.enable_quant_qdq_cleanup=1"}},
        {2, 2, {2}, {1}, {"session.disable_prepacking=0"}},
        {0, 7, {all}, {1}, {}},
    };
    for (const Case& c : cases) {
        OnnxSession session(recording_api());
        session.load_from_file(model_path("tiny-bert"), c.threads, c.quantization);
        EXPECT_EQ(g_recorded.intra, c.intra) << "threads " << c.threads;
        EXPECT_EQ(g_recorded.inter, c.inter) << "threads " << c.threads;
        // threads() reports the count that was actually given to the intra-op setting.
        EXPECT_EQ(session.threads(), c.intra[0]) << "threads " << c.threads;
        EXPECT_EQ(g_recorded.config, c.config) << "quantization " << c.quantization;
        // Per-shape memory patterns would pile up over batches of varying length.
        EXPECT_EQ(g_recorded.memory, (Names{"DisableMemPattern", "EnableCpuMemArena"}));
    }
}

TEST(OnnxSession, PassesOnlyTheInputsTheModelDeclares) {
    const std::vector<int64_t> ids = {101, 2023, 102}, mask = {1, 1, 1}, types = {0, 0, 0};
    struct Case {
        const char* model;
        const int64_t* types;
        Names passed;
    };
    const std::vector<Case> cases = {
        {"tiny-bert-no-token-types", types.data(), {"input_ids", "attention_mask"}},
        {"tiny-bert", types.data(), kAllInputs},
    };
    // Both models receive token types, but the model without them gets only two named inputs.
    for (const Case& c : cases) {
        OnnxSession session(recording_api());
        session.load_from_file(model_path(c.model), 1, 0);
        auto results = session.run(ids.data(), mask.data(), c.types, 1, 3, 0);
        EXPECT_EQ(g_recorded.run_inputs, c.passed) << c.model;
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].shape, (std::vector<int64_t>{1, 3, 32}));
    }
}

// Passes only when body throws Error with VOREL_ERR_ONNX_RUNTIME and a message containing
// fragment. An empty fragment matches any message. Exceptions of other types are not caught here.
void expect_runtime_failure(const std::function<void()>& body, const std::string& fragment) {
    try {
        body();
        ADD_FAILURE() << "expected a failure mentioning " << fragment;
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), VOREL_ERR_ONNX_RUNTIME);
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

TEST(OnnxSession, BadModelsFailWithTheRuntimeMessage) {
    // This file is written under the build directory and removed once the checks that use it are
    // done.
    const std::string not_onnx = std::string(VOREL_BINARY_DIR) + "/onnx_session_test_not_a_model.onnx";
    {
        std::ofstream out(not_onnx, std::ios::binary);
        out << "this is not a protobuf model\n";
    }
    const std::string missing = fixture_path("models/absent/model.onnx");
    // For both a missing file and a file that is not protobuf, the message names the path.
    expect_runtime_failure([&] { OnnxSession().load_from_file(missing, 1, 0); }, missing);
    expect_runtime_failure([&] { OnnxSession().load_from_file(not_onnx, 1, 0); }, not_onnx);
    const std::string garbage(300, '\x07');
    expect_runtime_failure([&] { OnnxSession().load_from_memory(garbage.data(), garbage.size(), 1, 0); }, "");

    // A load that throws leaves the session unloaded and with no input names.
    OnnxSession failed;
    EXPECT_THROW(failed.load_from_file(not_onnx, 1, 0), Error);
    EXPECT_FALSE(failed.loaded());
    EXPECT_TRUE(failed.input_names().empty());
    std::remove(not_onnx.c_str());

    try {
        // A null, empty buffer is reported as an invalid argument rather than as a runtime error.
        OnnxSession().load_from_memory(nullptr, 0, 1, 0);
        ADD_FAILURE() << "an empty buffer loaded";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), VOREL_ERR_INVALID_ARGUMENT);
    }
}

TEST(OnnxSession, BadRunsFailWithoutOutputs) {
    const std::vector<int64_t> ids = {101, 2023, 102}, mask = {1, 1, 1};

    OnnxSession no_ids;
    // This model names its first input "ids", so there is nowhere to bind input_ids, and the
    // runtime's message names it.
    no_ids.load_from_file(model_path("tiny-bert-no-input-ids"), 1, 0);
    EXPECT_EQ(no_ids.input_names(), (Names{"ids", "attention_mask", "token_type_ids"}));
    expect_runtime_failure([&] { no_ids.run(ids.data(), mask.data(), nullptr, 1, 3, -1); }, "input_ids");

    OnnxSession session;
    session.load_from_file(model_path("tiny-bert"), 1, 0);
    // Token types left out although the model declares them.
    expect_runtime_failure([&] { session.run(ids.data(), mask.data(), nullptr, 1, 3, -1); }, "token_type_ids");
    // Ids beyond the 3000-row embedding table, and more positions than the model has.
    const std::vector<int64_t> big_ids = {101, 29999, 102};
    // Two hundred zeros are enough for both the 3-token run and the 200-token run.
    const std::vector<int64_t> types(200, 0);
    expect_runtime_failure([&] { session.run(big_ids.data(), mask.data(), types.data(), 1, 3, -1); }, "");
    const std::vector<int64_t> long_ids(200, 1996), long_mask(200, 1);
    expect_runtime_failure([&] { session.run(long_ids.data(), long_mask.data(), types.data(), 1, 200, -1); }, "");

    // The session still runs after failed runs.
    EXPECT_EQ(session.run(ids.data(), mask.data(), types.data(), 1, 3, 0).at(0).shape,
              (std::vector<int64_t>{1, 3, 32}));

    // A session that was never loaded throws Error when run, and so does a null id or mask pointer
    // on a loaded session. The status is not checked here.
    OnnxSession empty;
    EXPECT_THROW(empty.run(ids.data(), mask.data(), nullptr, 1, 3, 0), Error);
    EXPECT_THROW(session.run(nullptr, mask.data(), nullptr, 1, 3, 0), Error);
    EXPECT_THROW(session.run(ids.data(), nullptr, nullptr, 1, 3, 0), Error);
}

TEST(OnnxSession, RunFloatBindsTheNamedInput) {
    // The text models take no float input: the runtime's message comes back.
    OnnxSession session;
    session.load_from_file(model_path("tiny-bert"), 1, 0);
    // 1*3*4*4 = 48 floats, matching the four-dimensional shape.
    const std::vector<float> pixels(1 * 3 * 4 * 4, 0.5f);
    const int64_t shape[4] = {1, 3, 4, 4};
    expect_runtime_failure([&] { session.run_float("pixel_values", pixels.data(), shape); }, "pixel_values");
}

TEST(OnnxSession, EnvironmentIsCreatedOnce) {
    std::vector<OrtEnv*> seen(4, nullptr);
    std::vector<std::thread> threads;
    // Four threads call ort_env at the same time. They must all get the same pointer, and a later
    // call from the main thread must return it too.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = ort_env(); });
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (OrtEnv* env : seen) EXPECT_EQ(env, seen[0]);
    EXPECT_EQ(ort_env(), seen[0]);
}

TEST(OnnxSession, MovedSessionKeepsRunning) {
    OnnxSession first;
    first.load_from_file(model_path("tiny-bert"), 1, 0);
    OnnxSession second(std::move(first));
    EXPECT_FALSE(first.loaded());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    const std::vector<int64_t> ids = {101, 102}, mask = {1, 1}, types = {0, 0};
    // With output index 0, the moved-to session returns exactly one output.
    EXPECT_EQ(second.run(ids.data(), mask.data(), types.data(), 1, 2, 0).size(), 1u);
}

}  // namespace
}  // namespace vorel::detail
