// Pieces shared by the benchmarks: timing, argument lists, medians, and the
// bare ONNX Runtime session that serves as the floor the library is compared to.
#pragma once

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/onnx_session.h"
#include "tokenizer/tokenizer.h"

namespace benchutil {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// "1,2,4" -> {1, 2, 4}
inline std::vector<int> int_list(const char* text) {
    std::vector<int> values;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');) values.push_back(std::atoi(item.c_str()));
    return values;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One padded batch as flat row-major tables, ready for the runtime.
struct PaddedBatch {
    std::vector<int64_t> ids, mask, types;
    int64_t rows = 0, len = 0;
};

inline PaddedBatch flatten(const vorel::detail::EncodingBatch& enc) {
    PaddedBatch b;
    b.rows = static_cast<int64_t>(enc.input_ids.size());
    b.len = enc.max_len;
    for (size_t r = 0; r < enc.input_ids.size(); ++r) {
        b.ids.insert(b.ids.end(), enc.input_ids[r].begin(), enc.input_ids[r].end());
        b.mask.insert(b.mask.end(), enc.attention_mask[r].begin(), enc.attention_mask[r].end());
        // Segment ids as the tokenizer gives them (1 for a pair's second text).
        if (r < enc.token_type_ids.size() && enc.token_type_ids[r].size() == enc.input_ids[r].size()) {
            b.types.insert(b.types.end(), enc.token_type_ids[r].begin(), enc.token_type_ids[r].end());
        } else {
            b.types.insert(b.types.end(), enc.input_ids[r].size(), 0);
        }
    }
    return b;
}

// A session created straight through the runtime's C API with the library's
// settings (no memory patterns, CPU arena, all graph optimisations, intra-op
// threads and one inter-op thread), run on pre-tokenised batches.
// memory_patterns turns the runtime's per-shape memory plans back on.
class BareSession {
public:
    // profile_prefix: ONNX Runtime's profiling on, written to a file starting so.
    BareSession(const std::string& model_path, int threads, bool memory_patterns = false,
                const char* profile_prefix = nullptr) {
        OrtSessionOptions* options = nullptr;
        check(api_->CreateSessionOptions(&options));
        if (profile_prefix != nullptr) check(api_->EnableProfiling(options, profile_prefix));
        check(memory_patterns ? api_->EnableMemPattern(options) : api_->DisableMemPattern(options));
        check(api_->EnableCpuMemArena(options));
        check(api_->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
        if (threads > 0) {
            check(api_->SetIntraOpNumThreads(options, threads));
            check(api_->SetInterOpNumThreads(options, 1));
        }
        check(api_->CreateSession(vorel::detail::ort_env(), model_path.c_str(), options, &session_));
        api_->ReleaseSessionOptions(options);
        check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    }
    ~BareSession() {
        api_->ReleaseMemoryInfo(memory_);
        api_->ReleaseSession(session_);
    }
    BareSession(const BareSession&) = delete;
    BareSession& operator=(const BareSession&) = delete;

    // Runs one batch; read(const float* data) sees the output in the runtime's own tensor.
    template <typename Read>
    void run(const PaddedBatch& b, const char* output_name, Read&& read) {
        const int64_t shape[2] = {b.rows, b.len};
        const size_t bytes = b.ids.size() * sizeof(int64_t);
        OrtValue* inputs[3] = {};
        const std::vector<int64_t>* tables[3] = {&b.ids, &b.mask, &b.types};
        for (int k = 0; k < 3; ++k) {
            check(api_->CreateTensorWithDataAsOrtValue(memory_, const_cast<int64_t*>(tables[k]->data()), bytes, shape,
                                                       2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[k]));
        }
        const char* input_names[3] = {"input_ids", "attention_mask", "token_type_ids"};
        OrtValue* output = nullptr;
        check(api_->Run(session_, nullptr, input_names, inputs, 3, &output_name, 1, &output));
        float* data = nullptr;
        check(api_->GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
        read(static_cast<const float*>(data));
        api_->ReleaseValue(output);
        for (OrtValue* v : inputs) api_->ReleaseValue(v);
    }

    // Ends profiling; returns the profile file's path.
    std::string end_profiling() {
        OrtAllocator* allocator = nullptr;
        check(api_->GetAllocatorWithDefaultOptions(&allocator));
        char* path = nullptr;
        check(api_->SessionEndProfiling(session_, allocator, &path));
        std::string result(path);
        check(api_->AllocatorFree(allocator, path));
        return result;
    }

private:
    void check(OrtStatus* status) {
        if (status == nullptr) return;
        std::fprintf(stderr, "ONNX Runtime: %s\n", api_->GetErrorMessage(status));
        std::exit(1);
    }

    const OrtApi* api_ = OrtGetApiBase()->GetApi(20);
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
};

// dir, after generating it with tools/fixtures/make_fixtures.py `command`
// (for example "encoder --preset realistic") on the BERT vocabulary of
// llama.cpp when dir holds no model.onnx yet. Exits when generation fails.
inline std::string generated_model(const std::string& dir, const std::string& source_dir,
                                   const std::string& llama_src_dir, const std::string& command) {
    if (std::FILE* f = std::fopen((dir + "/model.onnx").c_str(), "rb")) {
        std::fclose(f);
        return dir;
    }
    const std::string line = "PYTHONPATH='" + llama_src_dir + "/gguf-py' /usr/bin/python3 '" + source_dir +
                             "/tools/fixtures/make_fixtures.py' " + command + " --vocab-gguf '" + llama_src_dir +
                             "/models/ggml-vocab-bert-bge.gguf' --out '" + dir + "'";
    std::fprintf(stderr, "generating %s\n", dir.c_str());
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "model generation failed\n");
        std::exit(1);
    }
    return dir;
}

}  // namespace benchutil
