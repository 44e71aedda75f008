// Shared pieces of the text embedding tests: model directories copied from the
// generated fixtures, and small vector helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/hub_server.h"
#include "support/model_fixtures.h"
#include "vorel.h"

namespace texttest {

namespace fs = std::filesystem;

// Copies a generated model directory to dir/name, optionally without some files.
inline std::string copy_model(const std::string& fixture, const std::string& dir, const std::string& name,
                              const std::vector<std::string>& leave_out = {}) {
    // The target directory is created along with any missing parents.
    const fs::path target = fs::path(dir) / name;
    fs::create_directories(target);
    // Only the fixture directory's top level is copied; each file name is compared against
    // leave_out.
    for (const auto& entry : fs::directory_iterator(vorel::test::fixture_path("models/" + fixture))) {
        const std::string file = entry.path().filename().string();
        bool skip = false;
        for (const auto& l : leave_out) skip = skip || file == l;
        // overwrite_existing lets a second copy under the same name replace the earlier files.
        if (!skip) fs::copy_file(entry.path(), target / file, fs::copy_options::overwrite_existing);
    }
    return target.string();
}

// Handle owns the pointer and frees it on destruction; out() gives the create call the address to
// write into.
struct Handle {
    vorel_text_embedding* h = nullptr;
    ~Handle() { vorel_text_embedding_free(h); }
    vorel_text_embedding** out() { return &h; }
};

struct Embeddings {
    // Value-initialised, so data starts null before any embed call.
    vorel_embeddings_t e{};
    ~Embeddings() { vorel_embeddings_free(&e); }
    // Row i starts i*dim floats in; for example, row 2 at width 32 starts at offset 64. The size_t
    // cast keeps the product out of int.
    const float* row(int i) const { return e.data + static_cast<size_t>(i) * e.dim; }
    std::vector<float> vec(int i) const { return std::vector<float>(row(i), row(i) + e.dim); }
};

inline float norm(const float* v, int dim) {
    double s = 0;
    // The sum is accumulated in double.
    for (int i = 0; i < dim; ++i) s += static_cast<double>(v[i]) * v[i];
    return static_cast<float>(std::sqrt(s));
}

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Differing lengths return INFINITY, so any EXPECT_LT on the result fails.
    if (a.size() != b.size()) return INFINITY;
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

inline std::vector<const char*> pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> p;
    // The pointers borrow each string's buffer and stay valid only while texts is alive and
    // unchanged.
    for (const auto& t : texts) p.push_back(t.c_str());
    return p;
}

// Embeds texts in one call (expecting success) and returns the rows.
inline std::vector<std::vector<float>> embed_rows(vorel_text_embedding* h, const std::vector<std::string>& texts,
                                                  int batch_size = 0) {
    auto p = pointers(texts);
    Embeddings e;
    EXPECT_EQ(vorel_text_embedding_embed(h, p.data(), static_cast<int>(p.size()), batch_size, &e.e), VOREL_OK)
        << vorel_last_error();
    std::vector<std::vector<float>> rows;
    // The rows are copied out before e's destructor frees the result.
    for (int i = 0; i < e.e.count; ++i) rows.push_back(e.vec(i));
    return rows;
}

inline vorel_text_options_t quiet_options() {
    vorel_text_options_t o = vorel_text_options_default();
    // Progress output is switched off.
    o.show_progress = 0;
    return o;
}

}  // namespace texttest
