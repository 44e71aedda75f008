// The HTTP routes of the server: request checks, the JSON bodies in and out,
// errors in the shape each family of clients expects.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <httplib.h>

#include "metrics.h"
#include "model_worker.h"
#include "models.h"
#include "serve_options.h"

namespace vorel_serve {

struct ServerState {
    explicit ServerState(const ServeOptions& o) : options(o) {}
    const ServeOptions& options;
    Metrics metrics;
    TextModel text;
    RerankModel rerank;
    SparseModel sparse;
    std::unique_ptr<ModelWorker> text_worker, rerank_worker, sparse_worker;
    std::atomic<bool> ready{false};     // every model loaded
    std::atomic<bool> draining{false};  // a stop signal arrived
};

// Registers the routes, the checks before them (route, method, API key), the
// JSON error bodies and the request log on server.
void install_routes(httplib::Server& server, ServerState& state);

// Starts the batching workers of the loaded models.
void start_workers(ServerState& state);

}  // namespace vorel_serve
