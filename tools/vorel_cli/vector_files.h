// Result formats written chunk by chunk (JSON lines, one JSON array, NPY, raw
// float32) and the NPY reader of saved-vector search.
#pragma once

#include <cstdint>
#include <string>

#include "cli_io.h"

// JSON records, one per line ("jsonl") or as one JSON array ("json").
class JsonRecords {
public:
    JsonRecords(OutputSink* sink, bool array) : sink_(sink), array_(array) {}
    bool add(const std::string& record);
    bool finish();

private:
    OutputSink* sink_;
    bool array_;
    std::uint64_t count_ = 0;
    std::string buffer_;
};

// Dense rows in one of the formats of `vorel embed --format`.
class DenseWriter {
public:
    // format: jsonl, json, npy or f32. NPY needs a seekable sink (its row count
    // is written into the header at the end).
    DenseWriter(OutputSink* sink, const std::string& format);
    bool rows(const float* data, int count, int dim);
    // Closes the array (json) or writes the final row count (npy).
    bool finish();
    static bool needs_seekable_sink(const std::string& format) { return format == "npy"; }

private:
    enum class Format { Jsonl, Json, Npy, F32 };
    OutputSink* sink_;
    Format format_;
    JsonRecords records_;
    int dim_ = -1;
    std::uint64_t count_ = 0;
};

// The NPY header of a little-endian float32 C-order matrix of rows x dim, padded
// to a fixed 128 bytes so that the row count can be rewritten in place.
std::string npy_header(std::uint64_t rows, int dim);

// A float32 matrix saved as NPY, mapped read-only.
class NpyMatrix {
public:
    NpyMatrix() = default;
    ~NpyMatrix();
    NpyMatrix(const NpyMatrix&) = delete;
    NpyMatrix& operator=(const NpyMatrix&) = delete;

    // Maps the file; false with a message naming the file and the fault.
    bool open(const std::string& path, std::string* error);
    std::uint64_t rows() const { return rows_; }
    int dim() const { return dim_; }
    const float* row(std::uint64_t index) const { return data_ + index * static_cast<std::uint64_t>(dim_); }

private:
    void* map_ = nullptr;
    size_t map_size_ = 0;
    const float* data_ = nullptr;
    std::uint64_t rows_ = 0;
    int dim_ = 0;
};
