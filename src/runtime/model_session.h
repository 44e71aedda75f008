// The runtime that runs a handle's model, whichever of the two it is: ONNX
// Runtime (OnnxSession) or llama.cpp (LlamaSession, LlamaSessionPool). A
// handle owns exactly one, so a GGUF handle holds no ONNX Runtime object and
// an ONNX handle no llama.cpp object.
#pragma once

#include "vorel.h"

namespace vorel::detail {

class ModelSession {
public:
    virtual ~ModelSession() = default;

    // Which runtime runs the model: it picks a handle's path.
    virtual vorel_backend_t backend() const noexcept = 0;

    // The status a failure of this runtime reports.
    vorel_status_t failure_status() const noexcept {
        return backend() == VOREL_BACKEND_LLAMA ? VOREL_ERR_LLAMA : VOREL_ERR_ONNX_RUNTIME;
    }

protected:
    // Copies only as the concrete session: a ModelSession alone would slice.
    ModelSession() = default;
    ModelSession(const ModelSession&) = default;
    ModelSession& operator=(const ModelSession&) = default;
};

}  // namespace vorel::detail
