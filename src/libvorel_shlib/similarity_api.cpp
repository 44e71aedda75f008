// Vector similarity: pure functions, 0 for null vectors or dim < 1.
#include "cache/similarity.h"
#include "vorel.h"

extern "C" {

// Because invalid input also returns 0, a zero result cannot tell a bad call from orthogonal
// vectors or, for the distance, identical ones; callers who need to know must check their
// arguments themselves.
VOREL_API float vorel_cosine_similarity(const float* a, const float* b, int dim) {
    if (a == nullptr || b == nullptr || dim < 1) return 0.0f;
    return vorel::detail::cosine_similarity(a, b, dim);
}

VOREL_API float vorel_dot_product(const float* a, const float* b, int dim) {
    if (a == nullptr || b == nullptr || dim < 1) return 0.0f;
    return vorel::detail::dot_product(a, b, dim);
}

VOREL_API float vorel_euclidean_distance(const float* a, const float* b, int dim) {
    if (a == nullptr || b == nullptr || dim < 1) return 0.0f;
    return vorel::detail::euclidean_distance(a, b, dim);
}

}  // extern "C"
