// Compact forms of float vectors for an index: int8 codes over per-dimension
// ranges, and sign bits packed eight per byte; with the comparisons each form
// is searched with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel::detail {

// Per-dimension minimum (lo) and maximum (hi) over `rows` rows of `dim`
// floats. Raises Error(VOREL_ERR_INVALID_ARGUMENT) on a non-finite value.
void int8_ranges(const float* data, size_t rows, size_t dim, float* lo, float* hi);

// Each value x of dimension j becomes trunc((x - lo[j]) / step - 128) with
// step = (hi[j] - lo[j]) / 255, as sentence-transformers' quantize_embeddings
// computes int8 codes; codes outside [-128, 127] (values outside the ranges)
// are clamped where numpy would wrap them, and a dimension whose range is empty
// codes every value as -128. Raises Error(VOREL_ERR_INVALID_ARGUMENT) on a
// non-finite value or range, or a range whose maximum is below its minimum.
void quantize_int8(const float* data, size_t rows, size_t dim, const float* lo, const float* hi, int8_t* out);

// Bytes per row of packed sign bits: ceil(dim / 8).
inline size_t binary_row_bytes(size_t dim) noexcept { return (dim + 7) / 8; }

// One bit per value, set when the value is greater than 0, packed eight per
// byte with the first value in the most significant bit (numpy's packbits);
// the last byte of a row is padded with zero bits.
void quantize_binary(const float* data, size_t rows, size_t dim, uint8_t* out) noexcept;

// Sum of a[i] * b[i] over n int8 codes, exact.
int64_t int8_dot_product(const int8_t* a, const int8_t* b, size_t n) noexcept;

// Number of differing bits between two packed rows of n bytes.
int64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) noexcept;

}  // namespace vorel::detail
