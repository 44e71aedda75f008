// One vector per input from the token vectors of a model's output, and unit
// length for vectors: the rules every dense handle kind shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorel.h"

namespace vorel::detail {

// Pools `rows` texts of `seq` token vectors (`width` floats each, row-major
// [rows, seq, width]) into out (rows x width). Token t of row r counts when
// mask[r * mask_stride + t] is non-zero; a row without such tokens pools to
// zeros. VOREL_POOLING_CLS takes token 0, VOREL_POOLING_MAX the element-wise
// maximum, VOREL_POOLING_LAST the last counted token; any other value the mean.
void pool_token_vectors(vorel_pooling_t pooling, const float* tokens, size_t rows, size_t seq, size_t width,
                        const int64_t* mask, size_t mask_stride, float* out) noexcept;

// Scales each of `rows` rows of `width` floats to unit length; rows whose
// squared length is at most 1e-24 become zeros.
void l2_normalize_rows(float* data, size_t rows, size_t width) noexcept;

}  // namespace vorel::detail
