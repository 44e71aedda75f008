// Exported functions of quantized vectors: int8 codes, packed sign bits and
// their comparisons.
#include <vector>

#include "frame/c_boundary.h"
#include "vectors/quantize.h"
#include "vorel.h"

namespace d = vorel::detail;

extern "C" {

// lo and hi each receive dim values, one per dimension, taken over all count rows of the row-major
// data.
VOREL_API vorel_status_t vorel_int8_ranges(const float* data, int count, int dim, float* lo, float* hi) {
    if (data == nullptr || lo == nullptr || hi == nullptr || count < 1 || dim < 1) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded(VOREL_ERR_INVALID_ARGUMENT, [&] {
        // Any exception in the range computation is reported as VOREL_ERR_INVALID_ARGUMENT.
        d::int8_ranges(data, static_cast<size_t>(count), static_cast<size_t>(dim), lo, hi);
        return VOREL_OK;
    });
}

VOREL_API vorel_status_t vorel_quantize_int8(const float* data, int count, int dim, const float* lo, const float* hi,
                                             int8_t* out) {
    if (data == nullptr || out == nullptr || count < 1 || dim < 1) return VOREL_ERR_INVALID_ARGUMENT;
    // Ranges must be given together or not at all; exactly one of lo and hi is refused.
    if ((lo == nullptr) != (hi == nullptr)) return VOREL_ERR_INVALID_ARGUMENT;
    return d::guarded(VOREL_ERR_INVALID_ARGUMENT, [&] {
        const size_t n = static_cast<size_t>(count), width = static_cast<size_t>(dim);
        std::vector<float> own_lo, own_hi;
        // Without caller ranges, this batch's own ranges are computed into local buffers that live
        // until quantization ends. Codes from different batches then use different scales.
        if (lo == nullptr) {
            own_lo.resize(width);
            own_hi.resize(width);
            d::int8_ranges(data, n, width, own_lo.data(), own_hi.data());
            lo = own_lo.data();
            hi = own_hi.data();
        }
        d::quantize_int8(data, n, width, lo, hi, out);
        return VOREL_OK;
    });
}

VOREL_API int vorel_binary_row_bytes(int dim) {
    // Non-positive dimensions give 0 bytes instead of calling the helper.
    return dim < 1 ? 0 : static_cast<int>(d::binary_row_bytes(static_cast<size_t>(dim)));
}

VOREL_API vorel_status_t vorel_quantize_binary(const float* data, int count, int dim, uint8_t* out) {
    if (data == nullptr || out == nullptr || count < 1 || dim < 1) return VOREL_ERR_INVALID_ARGUMENT;
    // Unlike the int8 forms, this call runs outside guarded.
    d::quantize_binary(data, static_cast<size_t>(count), static_cast<size_t>(dim), out);
    return VOREL_OK;
}

VOREL_API int64_t vorel_int8_dot_product(const int8_t* a, const int8_t* b, int dim) {
    // Invalid input returns 0, which cannot be told apart from a real dot product of zero.
    if (a == nullptr || b == nullptr || dim < 1) return 0;
    return d::int8_dot_product(a, b, static_cast<size_t>(dim));
}

VOREL_API int64_t vorel_hamming_distance(const uint8_t* a, const uint8_t* b, int n_bytes) {
    if (a == nullptr || b == nullptr || n_bytes < 1) return 0;
    // n_bytes counts packed bytes, not dimensions; invalid input returns 0 like a zero distance.
    return d::hamming_distance(a, b, static_cast<size_t>(n_bytes));
}

}  // extern "C"
