// Vector comparison kernels behind vorel_cosine_similarity and friends.
#pragma once

namespace vorel::detail {

// The caller guarantees a and b hold n > 0 floats each.
float dot_product(const float* a, const float* b, int n) noexcept;
float euclidean_distance(const float* a, const float* b, int n) noexcept;
// 0 when either vector has zero or NaN squared length.
float cosine_similarity(const float* a, const float* b, int n) noexcept;

}  // namespace vorel::detail
