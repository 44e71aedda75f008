/*
 * Loads an ONNX model through the runtime's C function table, runs text or image inputs on it, and
 * copies each float output out of the runtime. load_from_file and load_from_memory both go through
 * load. load first tries a rewritten model with fused residual sums and norms, placed in an
 * in-memory file, and keeps it only when a two-row test batch runs. Otherwise it loads the model
 * as written. create builds the options, makes the session, swaps it into the members and reads
 * the input and output names. run and run_float wrap the caller's buffers as tensors and pass them
 * to run_values, which owns the produced values. The function table and one environment are shared
 * by every session in the process.
 */
#include "runtime/onnx_session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "frame/error.h"
#include "frame/model_files.h"
#include "runtime/cpu_budget.h"
#include "runtime/graph_fusion.h"

namespace vorel::detail {

namespace {

// ort_api requests this table version, and its error text names the same number, so the two must
// change together.
constexpr uint32_t kOrtApiVersion = 20;

// Guards the one creation of g_env; the environment is never released and every session uses it.
std::once_flag g_env_once;
OrtEnv* g_env = nullptr;

// Owns one runtime object and releases it through the table's matching call.
template <typename T, void (*OrtApi::*Release)(T*)>
class OrtHandle {
public:
    // Starts empty. out() hands the address of ptr_ to a runtime Create call, and take() gives
    // ownership away so the destructor releases nothing.
    explicit OrtHandle(const OrtApi& api) : api_(api) {}
    ~OrtHandle() {
        if (ptr_ != nullptr) (api_.*Release)(ptr_);
    }
    OrtHandle(const OrtHandle&) = delete;
    OrtHandle& operator=(const OrtHandle&) = delete;
    T** out() { return &ptr_; }
    T* get() const { return ptr_; }
    T* take() { return std::exchange(ptr_, nullptr); }

private:
    const OrtApi& api_;
    T* ptr_ = nullptr;
};

using SessionOptions = OrtHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using MemoryInfo = OrtHandle<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using Value = OrtHandle<OrtValue, &OrtApi::ReleaseValue>;
using TypeAndShape = OrtHandle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;
using Session = OrtHandle<OrtSession, &OrtApi::ReleaseSession>;

// Runtime strings are freed through the allocator that made them.
std::string take_name(const OrtApi& api, OrtAllocator* allocator, char* name) {
    // A null name becomes an empty string. The copy is made before the name is freed, because the
    // runtime's allocator owns that storage.
    std::string copy(name != nullptr ? name : "");
    if (name != nullptr) ort_check(api, api.AllocatorFree(allocator, name));
    return copy;
}

}  // namespace

const OrtApi& ort_api() {
    // The static is initialised once per process, so a null table stays null and every later call
    // throws again.
    static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    if (api == nullptr) {
        throw Error(VOREL_ERR_ONNX_RUNTIME, "ONNX Runtime does not provide API version 20");
    }
    return *api;
}

void ort_check(const OrtApi& api, OrtStatus* status) {
    if (status == nullptr) return;
    // The message is copied before ReleaseStatus because its text belongs to the status.
    std::string message(api.GetErrorMessage(status));
    api.ReleaseStatus(status);
    throw Error(VOREL_ERR_ONNX_RUNTIME, message);
}

void ort_check(OrtStatus* status) { ort_check(ort_api(), status); }

OrtEnv* ort_env() {
    const OrtApi& api = ort_api();
    // An exception leaves the once-flag unset, so a failed creation is retried.
    std::call_once(g_env_once, [&api] {
        OrtEnv* env = nullptr;
        // The environment logs at warning level under the id "libvorel".
        OrtStatus* status = api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "libvorel", &env);
        if (status != nullptr) {
            std::string message(api.GetErrorMessage(status));
            api.ReleaseStatus(status);
            throw Error(VOREL_ERR_ONNX_RUNTIME, "Failed to create ORT env: " + message);
        }
        // g_env is set only after the runtime reports success, so it is never left holding a
        // half-made environment.
        g_env = env;
    });
    return g_env;
}

// The table is fetched lazily by create, so a default-constructed session touches no runtime until
// it loads.
OnnxSession::OnnxSession() : api_(nullptr) {}

OnnxSession::OnnxSession(const OrtApi& api) : api_(&api) {}

OnnxSession::~OnnxSession() { release(); }

// The moved-from session is left with a null session and zero threads. Its api_ is kept, and its
// release then does nothing.
OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : api_(other.api_),
      session_(std::exchange(other.session_, nullptr)),
      allocator_(std::exchange(other.allocator_, nullptr)),
      threads_(std::exchange(other.threads_, 0)),
      input_names_(std::move(other.input_names_)),
      output_names_(std::move(other.output_names_)) {}

OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept {
    // Without the self-move check, release would destroy the very session about to be taken over.
    if (this != &other) {
        release();
        api_ = other.api_;
        session_ = std::exchange(other.session_, nullptr);
        allocator_ = std::exchange(other.allocator_, nullptr);
        threads_ = std::exchange(other.threads_, 0);
        input_names_ = std::move(other.input_names_);
        output_names_ = std::move(other.output_names_);
    }
    return *this;
}

// api_ is kept so the same object can load again after release.
void OnnxSession::release() noexcept {
    if (session_ != nullptr) {
        api_->ReleaseSession(session_);  // a session implies the table was obtained
        session_ = nullptr;
    }
    allocator_ = nullptr;  // the default allocator belongs to the runtime
    threads_ = 0;
    input_names_.clear();
    output_names_.clear();
}

namespace {

bool graph_rewrite_enabled() {
    const char* value = std::getenv("VOREL_GRAPH_REWRITE");
    // Rewriting stays on unless the variable is exactly "0". For example, "false" or an empty
    // value keep it on.
    return value == nullptr || std::strcmp(value, "0") != 0;
}

// The rewritten model in an anonymous in-memory file that the runtime opens by
// path: its pages are not part of the process's resident memory, so loading
// a fused model takes no more memory than loading the model as written.
class FusedModelFile {
public:
    FusedModelFile() = default;
    ~FusedModelFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    FusedModelFile(const FusedModelFile&) = delete;
    FusedModelFile& operator=(const FusedModelFile&) = delete;

    // False when nothing is fused (or the file cannot be made or written).
    bool write(std::string_view model) {
        // MFD_CLOEXEC keeps the descriptor from passing into programs started by exec.
        fd_ = ::memfd_create("vorel-fused-model", MFD_CLOEXEC);
        if (fd_ < 0) return false;
        // Partial writes advance the view and EINTR retries. A zero or failed write throws, and
        // write_fused_model turns that into a false result.
        const GraphFusionSink sink = [this](std::string_view piece) {
            while (!piece.empty()) {
                const ssize_t n = ::write(fd_, piece.data(), piece.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw std::runtime_error("cannot write the fused model");
                piece.remove_prefix(static_cast<size_t>(n));
            }
        };
        // A false result means nothing was fused; the descriptor still stays open until the
        // destructor closes it.
        return fuse_encoder_graph(model, sink);
    }

    // The runtime opens the memory file through this path, which stays valid only while the
    // object, and so fd_, lives.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// Writes the model with its residual sums and norms fused; false when there
// is nothing to fuse, rewriting is off, or the file cannot be read (the plain
// load then reports it).
bool write_fused_model(FusedModelFile& fused, const char* path, const void* data, size_t size) {
    if (!graph_rewrite_enabled()) return false;
    try {
        // A model given as bytes is fused straight from the caller's buffer, with no copy.
        if (path == nullptr) return fused.write(std::string_view(static_cast<const char*>(data), size));
        const std::string model = read_file_to_string(path, kMaxModelFileBytes);  // freed before the runtime loads
        return fused.write(model);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void OnnxSession::load_from_file(const std::string& path, int threads, vorel_quantization_t quantization) {
    load(path.c_str(), nullptr, 0, threads, quantization);
}

void OnnxSession::load_from_memory(const void* data, size_t size, int threads,
                                   vorel_quantization_t quantization) {
    // An empty buffer is rejected before any fusion attempt or runtime call.
    if (data == nullptr || size == 0) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Empty ONNX model buffer");
    load(nullptr, data, size, threads, quantization);
}

void OnnxSession::load(const char* path, const void* data, size_t size, int threads,
                       vorel_quantization_t quantization) {
    {
        // Scoped so the memory file is closed before the model as written is loaded, and is not
        // held during that second load.
        FusedModelFile fused;
        if (write_fused_model(fused, path, data, size)) {
            try {
                create(fused.path().c_str(), nullptr, 0, threads, quantization);
                // On success the fused session stays installed. A failed test or a throw falls
                // through to release.
                if (runs_a_small_batch()) return;
            } catch (const std::exception&) {
                // the model as written is loaded below
            }
            // Clears a fused session that loaded but failed its test, so the plain create starts
            // from an unloaded object.
            release();
        }
    }
    // Failures here reach the caller unchanged; no further fallback exists.
    create(path, data, size, threads, quantization);
}

// A rewritten text model is kept only when it runs: two rows of different
// lengths, so a sum whose operands do not have the same shape fails here
// rather than on a caller's texts.
bool OnnxSession::runs_a_small_batch() {
    // Only models whose inputs are all among these three names are tested. Any other input, such
    // as an image tensor, makes the test fail, so the fused model is dropped.
    for (const std::string& name : input_names_) {
        if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids") return false;
    }
    if (!has_input("input_ids")) return false;
    // Two rows of three tokens. Row 0 is 1,2,3, fully unmasked; row 1 is 1,2 with a masked padding
    // slot. Output index -1 asks for every output.
    const int64_t ids[] = {1, 2, 3, 1, 2, 0};
    const int64_t mask[] = {1, 1, 1, 1, 1, 0};
    const int64_t types[] = {0, 0, 0, 0, 0, 0};
    try {
        run(ids, mask, types, 2, 3, -1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void OnnxSession::create(const char* path, const void* data, size_t size, int threads,
                         vorel_quantization_t quantization) {
    // Fetched on the first create unless a table was given to the constructor.
    if (api_ == nullptr) api_ = &ort_api();
    const OrtApi& api = *api_;

    SessionOptions options(api);
    ort_check(api, api.CreateSessionOptions(options.out()));
    // Memory patterns keep one contiguous block per distinct input shape in
    // the arena; text batches rarely repeat a padded length, so those blocks
    // pile up (gigabytes over thousands of batches) and buy no speed here.
    ort_check(api, api.DisableMemPattern(options.get()));
    ort_check(api, api.EnableCpuMemArena(options.get()));
    ort_check(api, api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
    // The runtime's own default is one thread per physical core, which on
    // small or hyper-threaded machines and in containers leaves processors the
    // process may use idle (or asks for more than its quota).
    if (threads <= 0) threads = cpu_budget();
    // The same count is stored in threads_ and reported by threads(); inter-op work gets a single
    // thread.
    ort_check(api, api.SetIntraOpNumThreads(options.get(), threads));
    ort_check(api, api.SetInterOpNumThreads(options.get(), 1));
    // Only the values 1 and 2 add config entries; every other quantization value leaves the
    // options unchanged.
    if (quantization == 1) {
        ort_check(api, api.AddSessionConfigEntry(options.get(), "session.disable_quant_qdq", "0"));
        ort_check(api, api.AddSessionConfigEntry(options.get(), "session.enable_quant_qdq_cleanup", "1"));
    } else if (quantization == 2) {
        ort_check(api, api.AddSessionConfigEntry(options.get(), "session.disable_prepacking", "0"));
    }

    OrtEnv* env = ort_env();
    // If a later step throws before take(), the handle releases the new session and the previous
    // one stays untouched.
    Session session(api);
    if (path != nullptr) {
        ort_check(api, api.CreateSession(env, path, options.get(), session.out()));
    } else {
        ort_check(api, api.CreateSessionFromArray(env, data, size, options.get(), session.out()));
    }
    OrtAllocator* allocator = nullptr;
    ort_check(api, api.GetAllocatorWithDefaultOptions(&allocator));

    // Replace a previous session only once the new one is complete.
    release();
    session_ = session.take();
    allocator_ = allocator;
    threads_ = threads;
    // Names are read after the swap because query_io_names reads session_. On failure the object
    // is left unloaded rather than holding a session without names.
    try {
        query_io_names();
    } catch (...) {
        release();
        throw;
    }
}

void OnnxSession::query_io_names() {
    if (session_ == nullptr) throw Error(VOREL_ERR_ONNX_RUNTIME, "ONNX session is not loaded");
    const OrtApi& api = *api_;
    // Built in locals, so the member lists are replaced only when both queries complete.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    size_t count = 0;
    ort_check(api, api.SessionGetInputCount(session_, &count));
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        ort_check(api, api.SessionGetInputName(session_, i, allocator_, &name));
        inputs.push_back(take_name(api, allocator_, name));
    }
    ort_check(api, api.SessionGetOutputCount(session_, &count));
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        ort_check(api, api.SessionGetOutputName(session_, i, allocator_, &name));
        outputs.push_back(take_name(api, allocator_, name));
    }
    input_names_ = std::move(inputs);
    output_names_ = std::move(outputs);
}

bool OnnxSession::has_input(const char* name) const {
    for (const std::string& input : input_names_) {
        if (input == name) return true;
    }
    return false;
}

std::vector<OnnxSession::TensorResult> OnnxSession::run(const int64_t* input_ids,
                                                        const int64_t* attention_mask,
                                                        const int64_t* token_type_ids, int64_t batch,
                                                        int64_t seq_len, int output_index) {
    if (session_ == nullptr) throw Error(VOREL_ERR_ONNX_RUNTIME, "ONNX session is not loaded");
    // Null ids or negative sizes are rejected; a batch or length of zero passes through to the
    // runtime.
    if (input_ids == nullptr || batch < 0 || seq_len < 0) {
        throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid input tables for the ONNX session");
    }
    const OrtApi& api = *api_;
    MemoryInfo memory(api);
    ort_check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, memory.out()));

    const int64_t shape[2] = {batch, seq_len};
    // Every table must hold batch*seq_len int64 values. For example, batch 2 and seq_len 3 give 48
    // bytes for each input.
    const size_t bytes = static_cast<size_t>(batch) * static_cast<size_t>(seq_len) * sizeof(int64_t);
    // The runtime only reads input tensors, although its signature takes non-const data.
    auto make_input = [&](const int64_t* table, Value& value) {
        ort_check(api, api.CreateTensorWithDataAsOrtValue(memory.get(), const_cast<int64_t*>(table), bytes, shape,
                                                          2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, value.out()));
    };

    Value ids_value(api), mask_value(api), types_value(api);
    // At most three inputs; count tracks how many slots are filled, in the order the names are
    // pushed.
    const char* names[3];
    const OrtValue* values[3];
    size_t count = 0;
    make_input(input_ids, ids_value);
    names[count] = "input_ids";
    values[count++] = ids_value.get();
    // A declared mask is mandatory, while declared token types are simply left out when the caller
    // passes null.
    if (has_input("attention_mask")) {
        if (attention_mask == nullptr) {
            throw Error(VOREL_ERR_INVALID_ARGUMENT, "The model needs an attention mask");
        }
        make_input(attention_mask, mask_value);
        names[count] = "attention_mask";
        values[count++] = mask_value.get();
    }
    if (token_type_ids != nullptr && has_input("token_type_ids")) {
        make_input(token_type_ids, types_value);
        names[count] = "token_type_ids";
        values[count++] = types_value.get();
    }

    std::vector<const char*> outputs;
    // An index of -1 or one past the last output both request every output in model order.
    if (output_index >= 0 && static_cast<size_t>(output_index) < output_names_.size()) {
        outputs.push_back(output_names_[static_cast<size_t>(output_index)].c_str());
    } else {
        for (const std::string& name : output_names_) outputs.push_back(name.c_str());
    }
    return run_values(names, values, count, outputs);
}

std::vector<OnnxSession::TensorResult> OnnxSession::run_float(const std::string& input_name, const float* data,
                                                              const int64_t shape[4]) {
    if (session_ == nullptr) throw Error(VOREL_ERR_ONNX_RUNTIME, "ONNX session is not loaded");
    size_t elements = 1;
    // Negative dimensions are rejected. A zero dimension is allowed with null data because the
    // element count is then 0.
    for (int i = 0; i < 4; ++i) {
        if (shape[i] < 0) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Invalid image tensor shape");
        elements *= static_cast<size_t>(shape[i]);
    }
    if (data == nullptr && elements > 0) throw Error(VOREL_ERR_INVALID_ARGUMENT, "Missing image tensor data");
    const OrtApi& api = *api_;
    MemoryInfo memory(api);
    ort_check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, memory.out()));
    Value input(api);
    ort_check(api, api.CreateTensorWithDataAsOrtValue(memory.get(), const_cast<float*>(data),
                                                      elements * sizeof(float), shape, 4,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, input.out()));
    const char* names[1] = {input_name.c_str()};
    const OrtValue* values[1] = {input.get()};
    std::vector<const char*> outputs;
    for (const std::string& name : output_names_) outputs.push_back(name.c_str());
    return run_values(names, values, 1, outputs);
}

std::vector<OnnxSession::TensorResult> OnnxSession::run_values(const char* const* input_names,
                                                               const OrtValue* const* inputs, size_t input_count,
                                                               const std::vector<const char*>& outputs) {
    const OrtApi& api = *api_;
    // Slots start null so the owner below skips any slot the run never filled.
    std::vector<OrtValue*> produced(outputs.size(), nullptr);
    OrtStatus* status = api.Run(session_, nullptr, input_names, inputs, input_count, outputs.data(),
                                outputs.size(), produced.data());
    // Own every produced value at once, so a failure part way releases them all.
    struct Produced {
        const OrtApi& api;
        std::vector<OrtValue*>& values;
        ~Produced() {
            for (OrtValue* value : values) {
                if (value != nullptr) api.ReleaseValue(value);
            }
        }
    } owned{api, produced};
    // The status is checked only after the owner exists, so values produced before a failure are
    // still released.
    ort_check(api, status);

    std::vector<TensorResult> results;
    results.reserve(produced.size());
    for (size_t i = 0; i < produced.size(); ++i) {
        TypeAndShape info(api);
        ort_check(api, api.GetTensorTypeAndShape(produced[i], info.out()));
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        ort_check(api, api.GetTensorElementType(info.get(), &type));
        // Copying another element type as floats would misread (or overrun) its buffer.
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw Error(VOREL_ERR_ONNX_RUNTIME, std::string("Output '") + outputs[i] + "' is not a float tensor");
        }
        size_t rank = 0;
        ort_check(api, api.GetDimensionsCount(info.get(), &rank));
        TensorResult result;
        result.shape.resize(rank);
        ort_check(api, api.GetDimensions(info.get(), result.shape.data(), rank));
        size_t elements = 1;
        // Non-positive dimensions count as zero. A shape such as {2, 0, 384} gives empty data but
        // keeps its shape.
        for (int64_t dim : result.shape) elements *= static_cast<size_t>(dim > 0 ? dim : 0);
        float* values = nullptr;
        // The data is copied into the result because the produced values are released when owned
        // goes out of scope.
        ort_check(api, api.GetTensorMutableData(produced[i], reinterpret_cast<void**>(&values)));
        if (elements > 0) result.data.assign(values, values + elements);
        results.push_back(std::move(result));
    }
    return results;
}

int OnnxSession::select_output(const std::string& preferred) const {
    // A model with one output uses it even when a different preferred name is given.
    if (output_names_.size() == 1) return 0;
    auto index_of = [this](const std::string& name) {
        for (size_t i = 0; i < output_names_.size(); ++i) {
            if (output_names_[i] == name) return static_cast<int>(i);
        }
        return -1;
    };
    // An empty preferred name skips straight to the fallback list.
    if (!preferred.empty()) {
        int index = index_of(preferred);
        if (index >= 0) return index;
    }
    // For outputs {"pooler_output", "last_hidden_state"} with no usable preferred name, this
    // returns 1.
    for (const char* name : {"text_embeds", "last_hidden_state", "sentence_embedding"}) {
        int index = index_of(name);
        if (index >= 0) return index;
    }
    return 0;
}

std::vector<int64_t> OnnxSession::output_dims(size_t index) const {
    if (session_ == nullptr) throw Error(VOREL_ERR_ONNX_RUNTIME, "ONNX session is not loaded");
    const OrtApi& api = *api_;
    OrtHandle<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> type(api);
    ort_check(api, api.SessionGetOutputTypeInfo(session_, index, type.out()));
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by the type info
    ort_check(api, api.CastTypeInfoToTensorInfo(type.get(), &tensor));
    // A type that is not a tensor casts to null, which gives the empty result.
    if (tensor == nullptr) return {};
    size_t rank = 0;
    ort_check(api, api.GetDimensionsCount(tensor, &rank));
    std::vector<int64_t> dims(rank);
    ort_check(api, api.GetDimensions(tensor, dims.data(), rank));
    // Every non-positive declared dimension becomes -1. For example, {0, 384} becomes {-1, 384}.
    for (int64_t& dim : dims) dim = dim > 0 ? dim : -1;
    return dims;
}

}  // namespace vorel::detail
