/*
 * Implements the int8 and sign-bit encodings and the kernels that compare them. int8_ranges
 * gathers per-dimension bounds, and quantize_int8 takes them as lo and hi, so the ranges can come
 * from one set of rows and code others. Both check every input for finiteness and throw Error
 * before writing any output. quantize_binary output is compared with hamming_distance over the
 * same packed bytes, and int8 codes with int8_dot_product.
 */
#include "vectors/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "frame/error.h"

namespace vorel::detail {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw Error(VOREL_ERR_INVALID_ARGUMENT, what); }

void require_finite(const float* values, size_t n, const char* what) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) {
            refuse(std::string("Non-finite value in ") + what + " at index " + std::to_string(i));
        }
    }
}

}  // namespace

void int8_ranges(const float* data, size_t rows, size_t dim, float* lo, float* hi) {
    require_finite(data, rows * dim, "the vectors");
    // The first row seeds both bounds, which is why the loop below starts from row 1.
    std::copy_n(data, dim, lo);
    std::copy_n(data, dim, hi);
    for (size_t r = 1; r < rows; ++r) {
        const float* row = data + r * dim;
        for (size_t j = 0; j < dim; ++j) {
            lo[j] = std::min(lo[j], row[j]);
            hi[j] = std::max(hi[j], row[j]);
        }
    }
}

void quantize_int8(const float* data, size_t rows, size_t dim, const float* lo, const float* hi, int8_t* out) {
    require_finite(data, rows * dim, "the vectors");
    require_finite(lo, dim, "the range minimums");
    require_finite(hi, dim, "the range maximums");
    for (size_t j = 0; j < dim; ++j) {
        // All dimensions are checked before any code is written, so a bad range leaves out
        // untouched.
        if (hi[j] < lo[j]) refuse("Range maximum below its minimum at dimension " + std::to_string(j));
    }
    for (size_t r = 0; r < rows; ++r) {
        const float* row = data + r * dim;
        int8_t* codes = out + r * dim;
        for (size_t j = 0; j < dim; ++j) {
            // float32 throughout and a division, as numpy computes it on float32 arrays.
            const float step = (hi[j] - lo[j]) / 255.0f;
            // The negated test is also true when the step is zero, including a difference so small
            // that dividing it by 255 underflows to 0.
            if (!(step > 0.0f)) {
                codes[j] = -128;
                continue;
            }
            // Example: lo = -1 and hi = 1 give step 2/255. Then x = 0 gives about 127.5 - 128 =
            // -0.5, which trunc turns into 0. trunc rounds toward zero, not down.
            const float code = (row[j] - lo[j]) / step - 128.0f;
            codes[j] = static_cast<int8_t>(std::clamp(std::trunc(code), -128.0f, 127.0f));
        }
    }
}

void quantize_binary(const float* data, size_t rows, size_t dim, uint8_t* out) noexcept {
    const size_t row_bytes = binary_row_bytes(dim);
    for (size_t r = 0; r < rows; ++r) {
        const float* row = data + r * dim;
        uint8_t* bits = out + r * row_bytes;
        std::memset(bits, 0, row_bytes);
        for (size_t j = 0; j < dim; ++j) {
            // Example: j = 9 sets byte 1 with mask 0x80 >> 1 = 0x40. Zero, negative and NaN values
            // leave their bit clear.
            if (row[j] > 0.0f) bits[j / 8] |= static_cast<uint8_t>(0x80u >> (j % 8));
        }
    }
}

int64_t int8_dot_product(const int8_t* a, const int8_t* b, size_t n) noexcept {
    // Each product is at most 2^14 in size: 32-bit lane sums of blocks of 2^16
    // products cannot overflow, and the loop over a block vectorises.
    constexpr size_t kBlock = size_t{1} << 16;
    int64_t total = 0;
    for (size_t start = 0; start < n; start += kBlock) {
        const size_t end = std::min(n, start + kBlock);
        int32_t sum = 0;
        for (size_t i = start; i < end; ++i) sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
        total += sum;
    }
    return total;
}

int64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    int64_t bits = 0;
    size_t i = 0;
    // The eight bytes are copied through memcpy, so rows need no 8-byte alignment. The tail loop
    // handles the n % 8 bytes left over; for example, n = 13 gives one 64-bit step and 5 single
    // bytes.
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        bits += __builtin_popcountll(x ^ y);
    }
    for (; i < n; ++i) bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

}  // namespace vorel::detail
