// int8 codes and packed sign bits against a numpy reference of
// sentence-transformers' quantize_embeddings, and their comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/python_reference.h"
#include "vorel.h"

namespace {

using vorel::test::append_json_array;

// rows by dim random values; calibrated cases take their int8 ranges from separate rows.
struct Case {
    const char* name;
    int rows, dim;
    bool calibrated;  // ranges from other rows, so some values fall outside them
};

// A normal distribution with standard deviation 0.3 keeps most values within ±1. The size is
// computed in size_t before the multiply.
std::vector<float> random_rows(std::mt19937& rng, int rows, int dim) {
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> v(static_cast<size_t>(rows) * dim);
    for (float& x : v) x = normal(rng);
    return v;
}

// The reference's numbers arrive as JSON doubles and are turned into integers so that codes,
// bytes, dots and distances compare exactly.
std::vector<long long> as_ints(const cJSON* object, const char* key) {
    std::vector<long long> out;
    for (double v : vorel::test::json_numbers(object, key)) out.push_back(static_cast<long long>(v));
    return out;
}

// All cases go to the Python reference in one JSON request. Each case then checks int8 codes,
// packed bits, and the all-pairs dot products and Hamming distances.
TEST(QuantizedVectors, MatchTheNumpyReference) {
    const Case cases[] = {
        {"one dimension", 3, 1, false},
        {"seven dimensions, one partial byte", 4, 7, false},
        {"eight dimensions, whole bytes", 4, 8, false},
        {"nine dimensions", 5, 9, false},
        {"a model width", 6, 384, false},
        {"calibration ranges", 6, 33, true},
    };
    // A fixed seed makes the inputs, and so the expected outputs, the same on each run.
    std::mt19937 rng(29);
    std::vector<std::vector<float>> data, calibration;
    std::string input = "{\"cases\": [";
    for (const Case& c : cases) {
        data.push_back(random_rows(rng, c.rows, c.dim));
        // Five calibration rows are drawn only for calibrated cases. An empty vector keeps the
        // indexes of calibration aligned with cases.
        calibration.push_back(c.calibrated ? random_rows(rng, 5, c.dim) : std::vector<float>{});
        // A comma goes before every case but the first, found by comparing against the array's
        // first element.
        if (&c != cases) input += ",";
        input += "{\"dim\": " + std::to_string(c.dim) + ", ";
        append_json_array(input, "data", data.back());
        // input += ", " returns input itself, so the separator is written before the calibration
        // array.
        if (c.calibrated) append_json_array(input += ", ", "calibration", calibration.back());
        input += "}";
    }
    input += "]}";
    // A null result means the reference script could not be run or parsed.
    const auto reference = vorel::test::python_reference("tests/vectors/quantize_reference.py", input);
    ASSERT_NE(reference, nullptr);
    const cJSON* expected_cases = cJSON_GetObjectItemCaseSensitive(reference.get(), "cases");

    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        // The reference's cases come back in the order they were sent, so index k matches
        // cases[k].
        const cJSON* expected = cJSON_GetArrayItem(expected_cases, static_cast<int>(k));
        ASSERT_NE(expected, nullptr);

        std::vector<float> lo(c.dim), hi(c.dim);
        // The row count is recovered as size / dim: 5 for calibration rows, otherwise the case's
        // own rows.
        const std::vector<float>& range_rows = c.calibrated ? calibration[k] : data[k];
        ASSERT_EQ(vorel_int8_ranges(range_rows.data(), static_cast<int>(range_rows.size() / c.dim), c.dim, lo.data(),
                                    hi.data()),
                  VOREL_OK);
        std::vector<int8_t> codes(data[k].size());
        ASSERT_EQ(vorel_quantize_int8(data[k].data(), c.rows, c.dim, lo.data(), hi.data(), codes.data()), VOREL_OK)
            << vorel_last_error();
        EXPECT_EQ(std::vector<long long>(codes.begin(), codes.end()), as_ints(expected, "int8"));
        if (!c.calibrated) {
            // Without ranges the data's own are taken.
            std::vector<int8_t> own(codes.size());
            // With both bounds null, the data's own ranges are taken, so the codes must equal
            // those from explicitly computed ranges.
            ASSERT_EQ(vorel_quantize_int8(data[k].data(), c.rows, c.dim, nullptr, nullptr, own.data()), VOREL_OK);
            EXPECT_EQ(own, codes);
        }

        const int row_bytes = vorel_binary_row_bytes(c.dim);
        // One byte per eight dimensions, rounded up: 7 gives 1, 9 gives 2 and 384 gives 48.
        EXPECT_EQ(row_bytes, (c.dim + 7) / 8);
        // The buffer is prefilled with 0xAA, so any byte or padding bit the call leaves unwritten
        // would differ from the reference.
        std::vector<uint8_t> bits(static_cast<size_t>(c.rows) * row_bytes, 0xAA);
        ASSERT_EQ(vorel_quantize_binary(data[k].data(), c.rows, c.dim, bits.data()), VOREL_OK);
        EXPECT_EQ(std::vector<long long>(bits.begin(), bits.end()), as_ints(expected, "binary"));

        std::vector<long long> dots, distances;
        // Every ordered pair, including a row with itself, in row-major order to match the
        // reference's flat lists.
        for (int a = 0; a < c.rows; ++a) {
            for (int b = 0; b < c.rows; ++b) {
                dots.push_back(vorel_int8_dot_product(&codes[a * c.dim], &codes[b * c.dim], c.dim));
                distances.push_back(vorel_hamming_distance(&bits[a * row_bytes], &bits[b * row_bytes], row_bytes));
            }
        }
        EXPECT_EQ(dots, as_ints(expected, "dot"));
        EXPECT_EQ(distances, as_ints(expected, "hamming"));
    }
}

TEST(QuantizedVectors, CodesAtAndBeyondTheRanges) {
    // Range [-1, 1] in every dimension except the last, whose range is empty.
    const float lo[4] = {-1, -1, -1, 0.5f}, hi[4] = {1, 1, 1, 0.5f};
    const float data[4] = {-1, 5, -7, 0.5f};
    int8_t codes[4];
    // The value -1 sits at the minimum and maps to -128. The value 5 clamps to 127, -7 clamps to
    // -128, and the last dimension's range has lo equal to hi, which gives -128.
    ASSERT_EQ(vorel_quantize_int8(data, 1, 4, lo, hi, codes), VOREL_OK);
    EXPECT_EQ(codes[0], -128);  // the minimum
    EXPECT_EQ(codes[1], 127);   // far above: clamped, not wrapped
    EXPECT_EQ(codes[2], -128);  // far below
    EXPECT_EQ(codes[3], -128);  // empty range
}

TEST(QuantizedVectors, LongRowsCountExactly) {
    // 200,000 products of -128 x -128 pass the 32-bit range.
    const int n = 200000;
    std::vector<int8_t> a(n, -128);
    // 200000 × 16384 = 3,276,800,000, which is above 2,147,483,647, so any 32-bit accumulator
    // would overflow.
    EXPECT_EQ(vorel_int8_dot_product(a.data(), a.data(), n), int64_t{16384} * n);
    std::vector<uint8_t> zeros(n / 8, 0), ones(n / 8, 0xFF);
    // 200000 / 8 = 25000 bytes, each differing in all 8 bits, for a distance of 200000.
    EXPECT_EQ(vorel_hamming_distance(zeros.data(), ones.data(), n / 8), n);
    // 0x7F clears one bit of one byte, so the distance drops by exactly one.
    ones[12345] = 0x7F;
    EXPECT_EQ(vorel_hamming_distance(zeros.data(), ones.data(), n / 8), n - 1);
}

TEST(QuantizedVectors, Refusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float good[2] = {0.1f, 0.2f}, with_nan[2] = {0.1f, nan}, with_inf[2] = {inf, 0.2f};
    const float lo[2] = {0, 0}, hi[2] = {1, 1}, reversed[2] = {1, -1};
    float r_lo[2], r_hi[2];
    int8_t codes[2];
    uint8_t bits[1];
    struct Row {
        const char* name;
        vorel_status_t status;
    };
    // Each call runs while the array is initialised, and each is expected to be refused with the
    // invalid-argument status.
    const Row rows[] = {
        {"NULL data", vorel_quantize_int8(nullptr, 1, 2, lo, hi, codes)},
        {"NULL out", vorel_quantize_int8(good, 1, 2, lo, hi, nullptr)},
        {"zero rows", vorel_quantize_int8(good, 0, 2, lo, hi, codes)},
        {"zero dimensions", vorel_quantize_int8(good, 1, 0, lo, hi, codes)},
        {"one range bound only", vorel_quantize_int8(good, 1, 2, lo, nullptr, codes)},
        {"NaN value", vorel_quantize_int8(with_nan, 1, 2, lo, hi, codes)},
        {"infinite value, own ranges", vorel_quantize_int8(with_inf, 1, 2, nullptr, nullptr, codes)},
        {"NaN range", vorel_quantize_int8(good, 1, 2, with_nan, hi, codes)},
        {"maximum below minimum", vorel_quantize_int8(good, 1, 2, lo, reversed, codes)},
        {"ranges of NaN", vorel_int8_ranges(with_nan, 1, 2, r_lo, r_hi)},
        {"ranges, NULL output", vorel_int8_ranges(good, 1, 2, nullptr, r_hi)},
        {"binary, negative count", vorel_quantize_binary(good, -1, 2, bits)},
        {"binary, NULL data", vorel_quantize_binary(nullptr, 1, 2, bits)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.status, VOREL_ERR_INVALID_ARGUMENT);
    }
    // Messages: checked one at a time, since a message stays until replaced.
    vorel_quantize_int8(good, 1, 2, lo, reversed, codes);
    EXPECT_NE(std::string(vorel_last_error()).find("maximum below its minimum"), std::string::npos);
    vorel_quantize_int8(with_nan, 1, 2, lo, hi, codes);
    EXPECT_NE(std::string(vorel_last_error()).find("Non-finite"), std::string::npos);

    // These helpers return counts rather than statuses: zero dimensions need 0 bytes, a null code
    // row gives a dot product of 0, and zero bytes give a distance of 0.
    EXPECT_EQ(vorel_binary_row_bytes(0), 0);
    EXPECT_EQ(vorel_int8_dot_product(nullptr, codes, 2), 0);
    EXPECT_EQ(vorel_hamming_distance(bits, bits, 0), 0);
}

}  // namespace
