/*
 * Defines the HTTP routes of the embedding server and the hooks its model workers batch with. A
 * request passes the pre-routing handler (route, method, API key) and then a guarded handler
 * (readiness, concurrency limit, JSON parsing). The handler validates the fields, builds a Job and
 * blocks until a model worker sets the job's promise. An HttpError thrown along the way becomes
 * either a plain error body or an OpenAI-shaped one. The logger runs on the same connection
 * thread, records the duration and text count from the thread-local RequestLog, then resets it.
 * start_workers creates the workers that the handlers dereference.
 */
#include "http_api.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_out.h"

namespace vorel_serve {

namespace {

// ---------------------------------------------------------------------------
// Routes, errors and the request log

struct Route {
    const char* path;
    const char* method;
};

// Each path allows one method, plus HEAD on GET routes; a path missing from this table gets 404
// before any handler runs.
constexpr Route kRoutes[] = {
    {"/embed", "POST"},  {"/embed_sparse", "POST"}, {"/rerank", "POST"},    {"/tokenize", "POST"},
    {"/health", "GET"},  {"/info", "GET"},          {"/metrics", "GET"},    {"/v1/embeddings", "POST"},
    {"/v1/models", "GET"},
};

const Route* find_route(const std::string& path) {
    for (const Route& r : kRoutes) {
        if (path == r.path) return &r;
    }
    return nullptr;
}

// Routes under /v1/ are the OpenAI-compatible ones, and their errors take the OpenAI body shape.
bool is_openai(const std::string& path) { return path.rfind("/v1/", 0) == 0; }

// The label of a path in the metrics: a served route, else "other".
std::string route_label(const std::string& path) {
    const Route* r = find_route(path);
    // Every unknown path shares the label "other", so the number of metric labels stays at the
    // table size plus one.
    return r ? r->path : "other";
}

// A refusal raised inside a handler: its status, TEI error type, the request
// field it concerns (OpenAI "param") and message.
struct HttpError : std::runtime_error {
    HttpError(int status, const char* type, std::string message, const char* param = nullptr)
        : std::runtime_error(std::move(message)), status(status), type(type), param(param) {}
    int status;
    const char* type;
    const char* param;
};

void set_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void set_error(const httplib::Request& req, httplib::Response& res, int status, const char* type,
               const std::string& message, const char* param = nullptr) {
    std::string body;
    if (is_openai(req.path)) {
        // The OpenAI error type depends on the status alone: 401 gives authentication_error, 429
        // rate_limit_error, any 5xx server_error, and every other status (404, 413, 422, …)
        // invalid_request_error.
        const char* openai_type = status == 401   ? "authentication_error"
                                  : status == 429 ? "rate_limit_error"
                                  : status >= 500 ? "server_error"
                                                  : "invalid_request_error";
        body = "{\"error\":{\"message\":";
        append_json_string(body, message);
        body += ",\"type\":";
        append_json_string(body, openai_type);
        body += ",\"param\":";
        if (param) {
            append_json_string(body, param);
        } else {
            body += "null";
        }
        body += ",\"code\":";
        // Only a 401 carries a code; every other status sends a null code.
        if (status == 401) {
            body += "\"invalid_api_key\"";
        } else {
            body += "null";
        }
        body += "}}";
    } else {
        // Other routes get {"error": message, "error_type": type}, with the type the handler
        // chose.
        body = "{\"error\":";
        append_json_string(body, message);
        body += ",\"error_type\":";
        append_json_string(body, type);
        body += '}';
    }
    set_json(res, status, body);
}

// What the request log and the duration metric need of the request this
// connection thread is serving; the logger runs on the same thread after it.
struct RequestLog {
    std::chrono::steady_clock::time_point start;
    bool started = false;
    size_t texts = 0;
};
// A thread-local record works because the pre-routing handler, the route handler and the logger of
// one request run on the same connection thread; the logger resets it after each request.
thread_local RequestLog tls_request;

bool constant_time_equal(const std::string& a, const std::string& b) {
    // A length mismatch sets diff up front. The loop still runs to the longer length, padding the
    // shorter string with zeros, so the number of steps depends only on the lengths and not on
    // where the first differing byte is.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// ---------------------------------------------------------------------------
// Request bodies

struct JsonDoc {
    explicit JsonDoc(const std::string& body) {
        // The body string is NUL-terminated: parse it whole, refusing trailing text.
        root = cJSON_ParseWithLengthOpts(body.c_str(), body.size() + 1, nullptr, 1);
    }
    ~JsonDoc() { cJSON_Delete(root); }
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;
    cJSON* root = nullptr;
};

// A field of the body object; absent and null read as NULL.
const cJSON* field(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    // An explicit JSON null is treated as absent, so e.g. "normalize": null takes the default.
    return item == nullptr || cJSON_IsNull(item) ? nullptr : item;
}

bool bool_field(const cJSON* object, const char* name, bool fallback) {
    const cJSON* item = field(object, name);
    if (item == nullptr) return fallback;
    // Any non-boolean, including 0 or 1, is refused with 422 naming the field.
    if (!cJSON_IsBool(item)) throw HttpError(422, "Validation", std::string("`") + name + "` must be a boolean", name);
    return cJSON_IsTrue(item);
}

// A string or a non-empty list of strings; at most `limit` of them (413 above).
std::vector<std::string> texts_field(const cJSON* object, const char* name, int limit, bool allow_single) {
    const cJSON* item = field(object, name);
    if (item == nullptr) throw HttpError(422, "Validation", std::string("missing field `") + name + "`", name);
    std::vector<std::string> texts;
    // Where a single string is allowed, it becomes a one-text list.
    if (allow_single && cJSON_IsString(item)) {
        texts.emplace_back(item->valuestring);
        return texts;
    }
    if (!cJSON_IsArray(item)) {
        throw HttpError(422, "Validation",
                        std::string("`") + name + (allow_single ? "` must be a string or a list of strings"
                                                                : "` must be a list of strings"),
                        name);
    }
    const int n = cJSON_GetArraySize(item);
    // An empty list is 422; more than `limit` entries is 413, e.g. 40 texts against a limit of 32.
    if (n == 0) throw HttpError(422, "Validation", std::string("`") + name + "` cannot be empty", name);
    if (n > limit) {
        throw HttpError(413, "Validation",
                        "batch size " + std::to_string(n) + " > maximum allowed batch size " + std::to_string(limit),
                        name);
    }
    texts.reserve(static_cast<size_t>(n));
    for (const cJSON* element = item->child; element != nullptr; element = element->next) {
        // Numbers or nested arrays mean token-id input and get their own message; other
        // non-strings, such as objects or booleans, get the generic one.
        if (cJSON_IsNumber(element) || cJSON_IsArray(element)) {
            throw HttpError(422, "Validation", "token id inputs are not supported: send texts", name);
        }
        if (!cJSON_IsString(element)) {
            throw HttpError(422, "Validation", std::string("every entry of `") + name + "` must be a string", name);
        }
        texts.emplace_back(element->valuestring);
    }
    return texts;
}

// How the dense model is asked to embed one request's texts: behind which of
// its prompts, and cut to how many dimensions (0: all). Requests share a
// library call only with requests of the same settings.
struct EmbedSettings {
    vorel_text_input_t input = VOREL_TEXT_INPUT_PLAIN;
    int32_t dimensions = 0;

    uint64_t batch_key() const {
        // The input kind goes in the high 32 bits and the dimensions in the low 32; e.g. QUERY
        // with 256 dimensions is (QUERY << 32) | 256. Jobs with equal keys may share one library
        // call, and of() unpacks the same layout on the worker side.
        return (static_cast<uint64_t>(input) << 32) | static_cast<uint32_t>(dimensions);
    }
    static EmbedSettings of(const Job& job) {
        EmbedSettings settings;
        settings.input = static_cast<vorel_text_input_t>(job.batch_key >> 32);
        settings.dimensions = static_cast<int32_t>(job.batch_key & 0xffffffffu);
        return settings;
    }
    size_t width(const TextModel& model) const {
        // dimensions 0 means the model's full width.
        return static_cast<size_t>(dimensions > 0 ? dimensions : model.dim);
    }
};

// "dimensions": a whole number from 1 to the model's dimension.
int32_t dimensions_field(const cJSON* object, const TextModel& model) {
    const cJSON* item = field(object, "dimensions");
    if (item == nullptr) return 0;
    // The whole-number test compares the value with its truncation, so 256.0 passes and 256.5
    // fails; the range is then 1 to the model's width, e.g. 1 to 384.
    if (!cJSON_IsNumber(item) || item->valuedouble != static_cast<double>(static_cast<int64_t>(item->valuedouble)) ||
        item->valuedouble < 1 || item->valuedouble > model.dim) {
        throw HttpError(422, "Validation", "`dimensions` must be a whole number from 1 to " + std::to_string(model.dim),
                        "dimensions");
    }
    return static_cast<int32_t>(item->valuedouble);
}

// "prompt_name": "query", or "passage" (or "document"), of the model's prompts.
vorel_text_input_t prompt_field(const cJSON* object, const TextModel& model) {
    const cJSON* item = field(object, "prompt_name");
    if (item == nullptr) return VOREL_TEXT_INPUT_PLAIN;
    if (!cJSON_IsString(item)) throw HttpError(422, "Validation", "`prompt_name` must be a string", "prompt_name");
    const std::string name = item->valuestring;
    vorel_text_input_t input;
    const std::string* prompt;
    if (name == "query") {
        input = VOREL_TEXT_INPUT_QUERY;
        prompt = &model.query_prompt;
    } else if (name == "passage" || name == "document") {
        input = VOREL_TEXT_INPUT_PASSAGE;
        prompt = &model.passage_prompt;
    } else {
        throw HttpError(422, "Validation", "unknown `prompt_name` \"" + name + "\": use \"query\" or \"passage\"",
                        "prompt_name");
    }
    // A prompt name the model has no prompt for is refused rather than falling back to plain
    // input.
    if (prompt->empty()) {
        throw HttpError(422, "Validation", "the model has no \"" + name + "\" prompt", "prompt_name");
    }
    return input;
}

void refuse_dense_options(const cJSON* object, const char* route) {
    // Endpoints without a dense model refuse these dense-only fields instead of ignoring them.
    for (const char* name : {"prompt_name", "dimensions"}) {
        if (field(object, name)) {
            throw HttpError(422, "Validation", std::string("`") + name + "` is not supported on " + route, name);
        }
    }
}

// ---------------------------------------------------------------------------
// Running jobs

void wait_for(ModelWorker& worker, const JobPtr& job) {
    // Blocks the connection thread until the worker sets `finished`. Validation failures become
    // 422 and Backend failures 500; a job without either returns normally.
    std::future<void> done = job->finished.get_future();
    worker.submit(job);
    done.wait();
    if (job->failure == FailureKind::Validation) throw HttpError(422, "Validation", job->message);
    if (job->failure == FailureKind::Backend) throw HttpError(500, "Backend", job->message);
}

std::string library_error(const char* what, vorel_status_t status) {
    const char* detail = vorel_last_error();
    // The library's detail is appended only when it is non-empty, giving "what: status message:
    // detail" or just "what: status message".
    return std::string(what) + ": " + vorel_status_message(status) + (detail[0] ? std::string(": ") + detail : "");
}

JobPtr embed_job(ServerState& state, std::vector<std::string> texts, bool truncate, const EmbedSettings& settings) {
    auto job = std::make_shared<Job>();
    job->texts = std::move(texts);
    job->truncate = truncate;
    job->batch_key = settings.batch_key();
    // Recorded for the request log line.
    tls_request.texts = job->texts.size();
    wait_for(*state.text_worker, job);
    return job;
}

// ---------------------------------------------------------------------------
// Handlers

void embed(ServerState& state, const cJSON* body, httplib::Response& res) {
    const std::vector<std::string> texts =
        texts_field(body, "inputs", state.options.max_client_batch_size, true);
    // normalize defaults to true; false is refused because the vectors always come back
    // normalised.
    if (!bool_field(body, "normalize", true)) {
        throw HttpError(422, "Validation", "`normalize: false` is not supported: the vectors are L2-normalised",
                        "normalize");
    }
    // truncate defaults to true; with false, the worker's measure hook fails the job when a text
    // is longer than the model takes.
    const bool truncate = bool_field(body, "truncate", true);
    EmbedSettings settings;
    settings.input = prompt_field(body, state.text);
    settings.dimensions = dimensions_field(body, state.text);
    const JobPtr job = embed_job(state, texts, truncate, settings);
    const size_t dim = settings.width(state.text);
    std::string out;
    // About 12 characters per float plus the brackets, so the output string rarely grows again.
    out.reserve(job->texts.size() * dim * 12 + 16);
    out += '[';
    for (size_t i = 0; i < job->texts.size(); ++i) {
        if (i) out += ',';
        // job->dense holds the rows one after another, each `dim` floats wide, as the run hook
        // copied them in.
        append_json_floats(out, job->dense.data() + i * dim, dim);
    }
    out += ']';
    set_json(res, 200, out);
}

void openai_embeddings(ServerState& state, const cJSON* body, httplib::Response& res) {
    const std::vector<std::string> texts = texts_field(body, "input", state.options.max_client_batch_size, true);
    const cJSON* model = field(body, "model");
    if (model && !cJSON_IsString(model)) throw HttpError(422, "Validation", "`model` must be a string", "model");
    bool base64 = false;
    if (const cJSON* format = field(body, "encoding_format")) {
        if (!cJSON_IsString(format) ||
            (std::strcmp(format->valuestring, "float") != 0 && std::strcmp(format->valuestring, "base64") != 0)) {
            throw HttpError(422, "Validation", "`encoding_format` must be \"float\" or \"base64\"", "encoding_format");
        }
        base64 = std::strcmp(format->valuestring, "base64") == 0;
    }
    EmbedSettings settings;
    settings.dimensions = dimensions_field(body, state.text);
    // This route always truncates and uses the plain prompt; only the dimensions field changes how
    // texts are embedded.
    const JobPtr job = embed_job(state, texts, true, settings);
    const size_t dim = settings.width(state.text);
    std::string out;
    out.reserve(job->texts.size() * dim * 12 + 256);
    out += "{\"object\":\"list\",\"data\":[";
    uint64_t tokens = 0;
    for (size_t i = 0; i < job->texts.size(); ++i) {
        // The per-text counts come from the measure hook, already capped at the model's maximum;
        // prompt_tokens and total_tokens report the same sum.
        tokens += job->tokens[i];
        if (i) out += ',';
        out += "{\"object\":\"embedding\",\"index\":" + std::to_string(i) + ",\"embedding\":";
        const float* row = job->dense.data() + i * dim;
        if (base64) {
            // Little-endian float32 bytes, as OpenAI sends them.
            out += '"';
            // The raw bytes of the row are encoded: e.g. 384 floats are 1,536 bytes, which become
            // 2,048 base64 characters.
            append_base64(out, reinterpret_cast<const unsigned char*>(row), dim * sizeof(float));
            out += '"';
        } else {
            append_json_floats(out, row, dim);
        }
        out += '}';
    }
    out += "],\"model\":";
    // The client's model name is echoed when given, else the server's model id.
    append_json_string(out, model ? model->valuestring : state.text.id);
    out += ",\"usage\":{\"prompt_tokens\":" + std::to_string(tokens) + ",\"total_tokens\":" + std::to_string(tokens) +
           "}}";
    set_json(res, 200, out);
}

void embed_sparse(ServerState& state, const cJSON* body, httplib::Response& res) {
    // 400 rather than 404: the route exists but needs a sparse model the server was not started
    // with.
    if (!state.sparse_worker) throw HttpError(400, "Validation", "no sparse model is loaded (start the server with --sparse-dir or --sparse)");
    const std::vector<std::string> texts =
        texts_field(body, "inputs", state.options.max_client_batch_size, true);
    if (!bool_field(body, "truncate", true)) {
        throw HttpError(422, "Validation", "`truncate: false` is not supported on /embed_sparse", "truncate");
    }
    refuse_dense_options(body, "/embed_sparse");
    // The sparse job sets no batch_key; its worker's measure hook estimates the token counts.
    auto job = std::make_shared<Job>();
    job->texts = texts;
    tls_request.texts = texts.size();
    wait_for(*state.sparse_worker, job);
    std::string out = "[";
    // Each text becomes a list of index/value objects, in the order the library returned them.
    for (size_t i = 0; i < job->sparse.size(); ++i) {
        if (i) out += ',';
        out += '[';
        const SparseRow& row = job->sparse[i];
        for (size_t k = 0; k < row.indices.size(); ++k) {
            if (k) out += ',';
            out += "{\"index\":" + std::to_string(row.indices[k]) + ",\"value\":";
            append_json_float(out, row.values[k]);
            out += '}';
        }
        out += ']';
    }
    out += ']';
    set_json(res, 200, out);
}

void rerank(ServerState& state, const cJSON* body, httplib::Response& res) {
    if (!state.rerank_worker) throw HttpError(400, "Validation", "no reranker is loaded (start the server with --reranker-dir or --reranker)");
    const cJSON* query = field(body, "query");
    if (query == nullptr || !cJSON_IsString(query)) {
        throw HttpError(422, "Validation", "`query` must be a string", "query");
    }
    const std::vector<std::string> texts = texts_field(body, "texts", state.options.max_client_batch_size, false);
    const bool raw_scores = bool_field(body, "raw_scores", false);
    const bool return_text = bool_field(body, "return_text", false);
    if (!bool_field(body, "truncate", true)) {
        throw HttpError(422, "Validation", "`truncate: false` is not supported on /rerank", "truncate");
    }
    tls_request.texts = texts.size();
    auto job = std::make_shared<Job>();
    // The results live in a shared vector that both the worker's callback and this handler hold;
    // the callback keeps its own copies of the query and texts.
    auto ranked = std::make_shared<std::vector<vorel_rerank_result_t>>();
    vorel_reranker* handle = state.rerank.handle.get();
    const std::string q = query->valuestring;
    // A solo job runs this callback on the worker as one library call instead of being batched
    // with other jobs; `documents` points into the callback's own copy of the texts.
    job->solo = [handle, q, texts, ranked](Job& self) {
        std::vector<const char*> documents;
        for (const std::string& t : texts) documents.push_back(t.c_str());
        vorel_rerank_results_t out{};
        const vorel_status_t status =
            vorel_reranker_rerank(handle, q.c_str(), documents.data(), static_cast<int>(documents.size()), 0, &out);
        if (status != VOREL_OK) {
            self.fail(FailureKind::Backend, library_error("rerank failed", status));
            return;
        }
        // The results are copied out before the library's result memory is freed.
        ranked->assign(out.results, out.results + out.count);
        vorel_rerank_results_free(&out);
    };
    wait_for(*state.rerank_worker, job);
    std::string out = "[";
    for (size_t i = 0; i < ranked->size(); ++i) {
        const vorel_rerank_result_t& r = (*ranked)[i];
        if (i) out += ',';
        out += "{\"index\":" + std::to_string(r.index) + ",\"score\":";
        // Without raw_scores, a logistic function maps each raw score into (0, 1): 0 becomes 0.5
        // and 2 becomes about 0.881.
        append_json_float(out, raw_scores ? r.score : 1.0f / (1.0f + std::exp(-r.score)));
        if (return_text) {
            out += ",\"text\":";
            // r.index refers to the position of the document in the request's `texts`.
            append_json_string(out, texts[static_cast<size_t>(r.index)]);
        }
        out += '}';
    }
    out += ']';
    set_json(res, 200, out);
}

void tokenize(ServerState& state, const cJSON* body, httplib::Response& res) {
    const std::vector<std::string> texts =
        texts_field(body, "inputs", state.options.max_client_batch_size, true);
    // Texts are tokenized as sent, with no prompt; add_special_tokens, default true, is passed as
    // the library's flag.
    const bool add_special = bool_field(body, "add_special_tokens", true);
    tls_request.texts = texts.size();
    auto job = std::make_shared<Job>();
    auto ids = std::make_shared<std::vector<std::vector<int32_t>>>(texts.size());
    vorel_text_embedding* handle = state.text.handle.get();
    job->solo = [handle, texts, add_special, ids](Job& self) {
        for (size_t i = 0; i < texts.size(); ++i) {
            std::vector<int32_t>& row = (*ids)[i];
            // Each row starts with 64 slots. When the library reports more tokens than fit, the
            // row grows to that count and the call is repeated; once it fits, the row shrinks to
            // the real count. E.g. 100 tokens: the first call reports 100, the row grows to 100,
            // and the second call fits.
            row.resize(64);
            for (;;) {
                size_t n = 0;
                const vorel_status_t status =
                    vorel_text_embedding_tokenize(handle, texts[i].c_str(), add_special, row.data(), row.size(), &n);
                if (status != VOREL_OK) {
                    self.fail(FailureKind::Backend, library_error("tokenize failed", status));
                    return;
                }
                // fits is taken before the resize, since after it n and row.size() are always
                // equal.
                const bool fits = n <= row.size();
                row.resize(n);
                if (fits) break;
            }
        }
    };
    wait_for(*state.text_worker, job);
    std::string out = "[";
    for (size_t i = 0; i < ids->size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (size_t k = 0; k < (*ids)[i].size(); ++k) {
            if (k) out += ',';
            out += std::to_string((*ids)[i][k]);
        }
        out += ']';
    }
    out += ']';
    set_json(res, 200, out);
}

void info(ServerState& state, httplib::Response& res) {
    const ServeOptions& o = state.options;
    std::string out = "{\"model_id\":";
    append_json_string(out, state.text.id);
    out += ",\"model_dtype\":\"float32\",\"model_type\":{\"embedding\":{}},\"backend\":";
    // The backend name follows the kind of model file: GGUF handles run on llama.cpp, the others
    // on onnxruntime.
    out += state.text.gguf ? "\"llama.cpp\"" : "\"onnxruntime\"";
    out += ",\"dimension\":" + std::to_string(state.text.dim);
    out += ",\"max_input_length\":" + std::to_string(state.text.max_length);
    out += ",\"max_batch_tokens\":" + std::to_string(o.max_batch_tokens);
    out += ",\"max_batch_requests\":";
    // A limit of 0 or less is reported as null.
    out += o.max_batch_requests > 0 ? std::to_string(o.max_batch_requests) : "null";
    out += ",\"max_client_batch_size\":" + std::to_string(o.max_client_batch_size);
    out += ",\"max_concurrent_requests\":" + std::to_string(o.max_concurrent_requests);
    out += ",\"max_body_bytes\":" + std::to_string(o.max_body_bytes);
    out += ",\"reranker_id\":";
    if (state.rerank_worker) {
        append_json_string(out, state.rerank.id);
    } else {
        out += "null";
    }
    out += ",\"sparse_id\":";
    if (state.sparse_worker) {
        append_json_string(out, state.sparse.id);
    } else {
        out += "null";
    }
    out += ",\"version\":";
    append_json_string(out, vorel_version());
    out += '}';
    set_json(res, 200, out);
}

void models(ServerState& state, httplib::Response& res) {
    std::string out = "{\"object\":\"list\",\"data\":[{\"id\":";
    append_json_string(out, state.text.id);
    // Only the dense model is listed, with a fixed created time of 0.
    out += ",\"object\":\"model\",\"created\":0,\"owned_by\":\"vorel\"}]}";
    set_json(res, 200, out);
}

// Every route handler: readiness, the concurrency limit, JSON parsing for
// POST routes, and refusals turned into error bodies.
template <typename Body>
httplib::Server::Handler guarded(ServerState& state, bool parse_json, Body body) {
    // state is captured by reference, so it must outlive the server; the handler body is copied
    // into the returned function.
    return [&state, parse_json, body](const httplib::Request& req, httplib::Response& res) {
        // Counted before any refusal, so 503 and 429 answers also show in the received metric.
        state.metrics.request_received(route_label(req.path));
        struct InFlight {
            std::atomic<int>& n;
            // The in-flight counter is incremented here and decremented when the guard is
            // destroyed on every exit, exceptions included.
            explicit InFlight(std::atomic<int>& counter) : n(counter) { ++n; }
            ~InFlight() { --n; }
        } in_flight(state.metrics.in_flight);
        try {
            if (!state.ready) throw HttpError(503, "Unhealthy", "the models are still loading");
            // The count includes this request, so with a limit of 4 a fifth concurrent request
            // gets 429.
            if (in_flight.n.load() > state.options.max_concurrent_requests) {
                res.set_header("Retry-After", "1");
                throw HttpError(429, "Overloaded", "model is overloaded: too many concurrent requests");
            }
            if (!parse_json) {
                body(nullptr, res);
                return;
            }
            const JsonDoc doc(req.body);
            // A syntax error or trailing text leaves root null and gives 400; valid JSON that is
            // not an object gives 422.
            if (doc.root == nullptr) throw HttpError(400, "Validation", "the request body is not valid JSON");
            if (!cJSON_IsObject(doc.root)) throw HttpError(422, "Validation", "the request body must be a JSON object");
            body(doc.root, res);
        } catch (const HttpError& e) {
            set_error(req, res, e.status, e.type, e.what(), e.param);
        } catch (const std::exception& e) {
            // Any other exception thrown in a handler becomes a 500 carrying its message.
            set_error(req, res, 500, "Backend", e.what());
        }
    };
}

}  // namespace

void install_routes(httplib::Server& server, ServerState& state) {
    server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        // Reset at the start of every routed request; the logger measures the duration from this
        // point.
        tls_request.start = std::chrono::steady_clock::now();
        tls_request.started = true;
        tls_request.texts = 0;
        const Route* route = find_route(req.path);
        if (route == nullptr) {
            set_error(req, res, 404, "NotFound", "no route " + req.path);
            return httplib::Server::HandlerResponse::Handled;
        }
        // HEAD is let through on GET routes only; any other mismatch gets 405 with an Allow
        // header.
        const bool get_like = std::strcmp(route->method, "GET") == 0 && req.method == "HEAD";
        if (req.method != route->method && !get_like) {
            res.set_header("Allow", route->method);
            set_error(req, res, 405, "Validation", "method " + req.method + " is not allowed on " + req.path);
            return httplib::Server::HandlerResponse::Handled;
        }
        // With an API key set, every route except /health needs the exact header "Bearer <key>";
        // /metrics too.
        if (!state.options.api_key.empty() && req.path != "/health" &&
            !constant_time_equal(req.get_header_value("Authorization"), "Bearer " + state.options.api_key)) {
            res.set_header("WWW-Authenticate", "Bearer");
            set_error(req, res, 401, "Unauthorized", "missing or wrong API key");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled lets the library continue to the route's own handler.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals made by the HTTP library itself (oversized body, bad request
    // line) carry no body: give them a JSON one.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // A body set by a handler is left alone; only the library's own bodyless refusals get a
        // JSON error.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // 413 gets its own message, and any other status gets "bad request".
        const char* message = res.status == 413 ? "the request body is too large" : "bad request";
        set_error(req, res, res.status, "Validation", message);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_logger([&state](const httplib::Request& req, const httplib::Response& res) {
        double ms = 0;
        if (tls_request.started) {
            // When the pre-routing handler never ran for this request, started is false and 0 ms
            // is logged.
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tls_request.start).count();
        }
        // The duration metric takes seconds, hence the division of milliseconds by 1000.
        state.metrics.request_done(route_label(req.path), res.status, ms / 1000);
        if (!state.options.quiet) {
            std::fprintf(stderr, "%s %s %d texts=%zu %.1fms\n", req.method.c_str(), req.path.c_str(), res.status,
                         tls_request.texts, ms);
        }
        // Cleared so that the next request served on this thread starts from zero.
        tls_request = RequestLog{};
    });

    server.Post("/embed", guarded(state, true, [&state](const cJSON* b, httplib::Response& r) { embed(state, b, r); }));
    server.Post("/v1/embeddings",
                guarded(state, true, [&state](const cJSON* b, httplib::Response& r) { openai_embeddings(state, b, r); }));
    server.Post("/embed_sparse",
                guarded(state, true, [&state](const cJSON* b, httplib::Response& r) { embed_sparse(state, b, r); }));
    server.Post("/rerank", guarded(state, true, [&state](const cJSON* b, httplib::Response& r) { rerank(state, b, r); }));
    server.Post("/tokenize",
                guarded(state, true, [&state](const cJSON* b, httplib::Response& r) { tokenize(state, b, r); }));
    server.Get("/info", guarded(state, false, [&state](const cJSON*, httplib::Response& r) { info(state, r); }));
    server.Get("/v1/models", guarded(state, false, [&state](const cJSON*, httplib::Response& r) { models(state, r); }));
    // Health and metrics answer while loading and draining, without the concurrency limit.
    server.Get("/health", [&state](const httplib::Request& req, httplib::Response& res) {
        // /health is not wrapped in guarded, so it is neither counted in flight nor limited.
        // Draining is checked before readiness.
        if (state.draining) {
            set_error(req, res, 503, "Unhealthy", "the server is shutting down");
        } else if (!state.ready) {
            set_error(req, res, 503, "Unhealthy", "the models are still loading");
        } else {
            set_json(res, 200, "{\"status\":\"ok\"}");
        }
    });
    server.Get("/metrics", [&state](const httplib::Request&, httplib::Response& res) {
        // Metrics are served at any time, with no readiness or concurrency check.
        res.set_content(state.metrics.render(), "text/plain; version=0.0.4");
    });
}

// Room for the special tokens a tokenizer adds around a text (ids buffer).
constexpr size_t kSpecialTokenRoom = 16;

void start_workers(ServerState& state) {
    const ServeOptions& o = state.options;
    TextModel& text = state.text;
    WorkerHooks dense;
    // Runs for each job before it is batched. It tokenizes every text behind the job's prompt,
    // enforces the length limit when truncate is false, records capped token counts and sizes the
    // dense output.
    dense.measure = [&text](Job& job) {
        const EmbedSettings settings = EmbedSettings::of(job);
        const std::string& prompt = settings.input == VOREL_TEXT_INPUT_QUERY     ? text.query_prompt
                                    : settings.input == VOREL_TEXT_INPUT_PASSAGE ? text.passage_prompt
                                                                                 : std::string();
        job.tokens.resize(job.texts.size());
        // ONNX handles keep the ids for the run (GGUF handles embed the texts:
        // llama.cpp tokenises them itself), so each text is encoded once.
        if (!text.gguf) job.ids.resize(job.texts.size());
        for (size_t i = 0; i < job.texts.size(); ++i) {
            size_t n = 0;
            // The library embeds the prompt and the text as one string.
            const std::string prompted = prompt + job.texts[i];
            vorel_status_t status;
            if (text.gguf) {
                // GGUF handles only need the count here; llama.cpp tokenizes the text again when
                // embedding it.
                status = vorel_text_embedding_tokenize(text.handle.get(), prompted.c_str(), 1, nullptr, 0, &n);
            } else {
                // A token takes at least one byte of the text, the special tokens aside.
                std::vector<int32_t>& ids = job.ids[i];
                // Sized from the byte count plus 16, so one call usually suffices; e.g. a 200-byte
                // prompted text gets 216 slots. If the library reports more, the buffer grows to
                // that count and the call is made once more.
                ids.resize(prompted.size() + kSpecialTokenRoom);
                status = vorel_text_embedding_tokenize(text.handle.get(), prompted.c_str(), 1, ids.data(), ids.size(),
                                                       &n);
                if (status == VOREL_OK && n > ids.size()) {
                    ids.resize(n);
                    status = vorel_text_embedding_tokenize(text.handle.get(), prompted.c_str(), 1, ids.data(),
                                                           ids.size(), &n);
                }
                // On failure the ids are cleared before the error is raised below.
                ids.resize(status == VOREL_OK ? n : 0);
            }
            if (status != VOREL_OK) throw std::runtime_error(library_error("tokenize failed", status));
            const size_t limit = static_cast<size_t>(text.max_length);
            // With truncate false, the first text over the limit fails the whole job, e.g. 700
            // tokens against 512; the message names its index.
            if (n > limit && !job.truncate) {
                job.fail(FailureKind::Validation, "input " + std::to_string(i) + " has " + std::to_string(n) +
                                                      " tokens; the model takes at most " + std::to_string(limit) +
                                                      " (send truncate: true to cut it)");
                return;
            }
            // Counts are capped at the limit, so a 700-token text that will be cut counts as 512
            // toward batching and usage.
            job.tokens[i] = n < limit ? n : limit;
        }
        // Sized texts × width so run can copy each segment's rows to its offset.
        job.dense.resize(job.texts.size() * settings.width(text));
    };
    dense.run = [&text](const std::vector<const char*>& texts, const std::vector<Segment>& segments) {
        // A batch only joins jobs with the same batch_key, so the first segment's settings hold
        // for every text in it.
        const EmbedSettings settings = EmbedSettings::of(*segments.front().job);
        vorel_text_embed_params_t params = vorel_text_embed_params_default();
        params.input = settings.input;
        params.dimensions = settings.dimensions;
        vorel_embeddings_t out{};
        vorel_status_t status;
        if (text.gguf) {
            status = vorel_text_embedding_embed_v2(text.handle.get(), const_cast<const char**>(texts.data()),
                                                   static_cast<int>(texts.size()), &params, &out, nullptr);
        } else {
            std::vector<const int32_t*> rows;
            std::vector<size_t> lengths;
            for (const Segment& s : segments) {
                // The ONNX path embeds the ids stored by measure, in segment order, the same order
                // as `texts`.
                for (size_t k = s.start; k < s.start + s.count; ++k) {
                    rows.push_back(s.job->ids[k].data());
                    lengths.push_back(s.job->ids[k].size());
                }
            }
            status = vorel_text_embedding_embed_tokens(text.handle.get(), rows.data(), lengths.data(),
                                                       static_cast<int>(rows.size()), &params, &out);
        }
        if (status != VOREL_OK) throw std::runtime_error(library_error("embedding failed", status));
        const size_t dim = settings.width(text);
        const float* row = out.data;
        for (const Segment& s : segments) {
            // The library returns rows contiguously in segment order; each segment's rows go to
            // its own job at row s.start.
            std::memcpy(s.job->dense.data() + s.start * dim, row, s.count * dim * sizeof(float));
            row += s.count * dim;
        }
        vorel_embeddings_free(&out);
    };
    state.text_worker = std::make_unique<ModelWorker>("text", dense, o.max_batch_tokens, o.max_batch_requests,
                                                      state.metrics);

    if (state.sparse.handle) {
        SparseModel& sparse = state.sparse;
        WorkerHooks hooks;
        // Sparse handles offer no token count: a text's bytes bound its
        // tokens (every token covers at least one byte) plus two special tokens.
        hooks.measure = [&sparse](Job& job) {
            job.tokens.resize(job.texts.size());
            // A sparse model reporting no maximum length of its own is capped at 512 tokens.
            const size_t limit = static_cast<size_t>(sparse.max_length > 0 ? sparse.max_length : 512);
            for (size_t i = 0; i < job.texts.size(); ++i) {
                // The bound is the text's bytes plus two, e.g. a 40-byte text counts as 42 tokens,
                // capped at the limit.
                const size_t bound = job.texts[i].size() + 2;
                job.tokens[i] = bound < limit ? bound : limit;
            }
            job.sparse.resize(job.texts.size());
        };
        // Marks these counts as bounds rather than exact token counts.
        hooks.exact_tokens = false;
        hooks.run = [&sparse](const std::vector<const char*>& texts, const std::vector<Segment>& segments) {
            vorel_sparse_embeddings_t out{};
            const vorel_status_t status =
                vorel_sparse_text_embedding_embed(sparse.handle.get(), const_cast<const char**>(texts.data()),
                                                  static_cast<int>(texts.size()), 0, nullptr, &out);
            if (status != VOREL_OK) throw std::runtime_error(library_error("sparse embedding failed", status));
            // k walks the library's vectors in the order the texts were passed, across all
            // segments.
            int k = 0;
            for (const Segment& s : segments) {
                for (size_t i = 0; i < s.count; ++i, ++k) {
                    const vorel_sparse_vector_t& v = out.vectors[k];
                    SparseRow& row = s.job->sparse[s.start + i];
                    row.indices.assign(v.indices, v.indices + v.nnz);
                    row.values.assign(v.values, v.values + v.nnz);
                }
            }
            vorel_sparse_embeddings_free(&out);
        };
        state.sparse_worker = std::make_unique<ModelWorker>("sparse", hooks, o.max_batch_tokens, o.max_batch_requests,
                                                            state.metrics);
    }
    if (state.rerank.handle) {
        // Every rerank job is solo: one query with its documents per library call.
        state.rerank_worker = std::make_unique<ModelWorker>("rerank", WorkerHooks{}, o.max_batch_tokens,
                                                            o.max_batch_requests, state.metrics);
    }
}

}  // namespace vorel_serve
