/*
 * Turns a model's per-token output into one vector per text and scales vectors to unit length.
 * pool_token_vectors reads a [rows, seq, width] block plus one mask row per text and writes rows x
 * width floats. l2_normalize_rows works in place on such a block, so running it on a pooled block
 * gives unit vectors. The two steps share no state.
 */
#include "vectors/pooling.h"

#include <algorithm>
#include <cmath>

namespace vorel::detail {

void l2_normalize_rows(float* data, size_t rows, size_t width) noexcept {
    // The squares are summed in double: in float, values above about 1e19
    // overflow the sum to infinity and the row would come out as zeros.
    for (size_t r = 0; r < rows; ++r) {
        float* row = data + r * width;
        double sum = 0.0;
        for (size_t i = 0; i < width; ++i) sum += static_cast<double>(row[i]) * row[i];
        // A zero or near-zero row gets scale 0 instead of a division by zero, so it stays all
        // zeros. For example, a row {3, 4} has sum 25 and scale 0.2, and becomes {0.6, 0.8}.
        const double scale = sum > 1e-24 ? 1.0 / std::sqrt(sum) : 0.0;
        for (size_t i = 0; i < width; ++i) row[i] = static_cast<float>(row[i] * scale);
    }
}

void pool_token_vectors(vorel_pooling_t pooling, const float* tokens, size_t rows, size_t seq, size_t width,
                        const int64_t* mask, size_t mask_stride, float* out) noexcept {
    for (size_t r = 0; r < rows; ++r) {
        const float* row_tokens = tokens + r * seq * width;
        const int64_t* row_mask = mask + r * mask_stride;
        float* dst = out + r * width;
        // Every mode writes only when it finds a counted token. Clearing the row first is what
        // makes a row without counted tokens come out as zeros.
        std::fill_n(dst, width, 0.0f);
        switch (pooling) {
            case VOREL_POOLING_CLS:
                // Only token 0 itself is considered. If it is masked out, the row stays zero;
                // there is no fall back to a later token.
                if (seq > 0 && row_mask[0] != 0) std::copy_n(row_tokens, width, dst);
                break;
            case VOREL_POOLING_LAST:
                // Walks t from seq - 1 down to 0. Testing before the decrement avoids the unsigned
                // wrap that a t >= 0 condition would hit.
                for (size_t t = seq; t-- > 0;) {
                    if (row_mask[t] == 0) continue;
                    std::copy_n(row_tokens + t * width, width, dst);
                    break;
                }
                break;
            case VOREL_POOLING_MAX: {
                bool any = false;
                for (size_t t = 0; t < seq; ++t) {
                    if (row_mask[t] == 0) continue;
                    const float* token = row_tokens + t * width;
                    // The first counted token seeds the maximum. Starting from the cleared zeros
                    // would clamp dimensions where every token is negative up to 0.
                    if (!any) {
                        std::copy_n(token, width, dst);
                        any = true;
                        continue;
                    }
                    for (size_t i = 0; i < width; ++i) dst[i] = std::max(dst[i], token[i]);
                }
                break;
            }
            default: {
                double counted = 0;
                for (size_t t = 0; t < seq; ++t) {
                    if (row_mask[t] == 0) continue;
                    const float* token = row_tokens + t * width;
                    for (size_t i = 0; i < width; ++i) dst[i] += token[i];
                    counted += 1;
                }
                // counted is a whole number, so this only checks that it is non-zero. With 3
                // counted tokens, each sum is multiplied by float(1/3).
                if (counted > 1e-9) {
                    const float inv = static_cast<float>(1.0 / counted);
                    for (size_t i = 0; i < width; ++i) dst[i] *= inv;
                }
                break;
            }
        }
    }
}

}  // namespace vorel::detail
