// One ONNX Runtime inference session, reached only through the runtime's C
// function table (version 20).
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/model_session.h"
#include "vorel.h"

namespace vorel::detail {

// The runtime's function table, version 20; fails with VOREL_ERR_ONNX_RUNTIME
// when the loaded runtime cannot provide it.
const OrtApi& ort_api();

// The process-wide environment, created once (logging level warning, log id
// "libvorel") and never released. A failed creation is retried by the next call.
OrtEnv* ort_env();

// Null status: nothing. Otherwise releases it and raises its message unchanged.
void ort_check(OrtStatus* status);
void ort_check(const OrtApi& api, OrtStatus* status);

class OnnxSession final : public ModelSession {
public:
    // One output of a run, copied out of the runtime's tensor.
    struct TensorResult {
        std::vector<float> data;     // row-major
        std::vector<int64_t> shape;  // empty for a scalar
    };

    OnnxSession();
    // For tests that watch the runtime calls: a table whose entries forward to
    // the real one. It must outlive the session.
    explicit OnnxSession(const OrtApi& api);
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;
    OnnxSession(OnnxSession&& other) noexcept;
    OnnxSession& operator=(OnnxSession&& other) noexcept;

    // threads intra-op threads (threads <= 0: cpu_budget()) and one inter-op
    // thread; quantization 1 (static) and 2 (dynamic) add their session config
    // entries.
    void load_from_file(const std::string& path, int threads, vorel_quantization_t quantization);
    // The bytes are only read during the call.
    void load_from_memory(const void* data, size_t size, int threads, vorel_quantization_t quantization);
    void query_io_names();

    // Runs a text model on batch x seq_len tables of int64 (row-major).
    // "input_ids" is always passed; "attention_mask" and "token_type_ids" only
    // when the model declares them (and token_type_ids is not null). An
    // output_index outside [0, outputs) requests every output in model order.
    std::vector<TensorResult> run(const int64_t* input_ids, const int64_t* attention_mask,
                                  const int64_t* token_type_ids, int64_t batch, int64_t seq_len,
                                  int output_index);
    // Runs an image model on one 4-D float tensor; returns every output.
    std::vector<TensorResult> run_float(const std::string& input_name, const float* data,
                                        const int64_t shape[4]);

    // Index of the output a text model is read from: the only one; else the
    // preferred name; else "text_embeds", "last_hidden_state",
    // "sentence_embedding" in that order; else 0.
    int select_output(const std::string& preferred) const;

    // The declared dimensions of output `index` (-1 where the model leaves
    // one open); empty for an output that is not a tensor.
    std::vector<int64_t> output_dims(size_t index) const;

    vorel_backend_t backend() const noexcept override { return VOREL_BACKEND_ONNX; }
    bool loaded() const { return session_ != nullptr; }
    // Intra-op threads of the loaded session (0 before loading).
    int threads() const { return threads_; }
    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }

private:
    // Loads the model with its residual sums and norms fused when that
    // applies and the fused model runs; otherwise the model as written.
    void load(const char* path, const void* data, size_t size, int threads, vorel_quantization_t quantization);
    bool runs_a_small_batch();
    void create(const char* path, const void* data, size_t size, int threads,
                vorel_quantization_t quantization);
    std::vector<TensorResult> run_values(const char* const* input_names, const OrtValue* const* inputs,
                                         size_t input_count, const std::vector<const char*>& outputs);
    bool has_input(const char* name) const;
    void release() noexcept;

    const OrtApi* api_;
    OrtSession* session_ = nullptr;
    OrtAllocator* allocator_ = nullptr;
    int threads_ = 0;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

}  // namespace vorel::detail
