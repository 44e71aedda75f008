/*
 * Writes command results as JSON lines, a single JSON array, NPY or raw float32, and reads float32
 * NPY matrices by mapping the file into memory. DenseWriter takes rows chunk by chunk. For NPY it
 * writes a fixed 128-byte header with a row count of 0 on the first chunk, then in finish rewrites
 * the start of the sink with the final count. The JSON formats go through JsonRecords, which adds
 * separators and the closing bracket. NpyMatrix::open checks the magic, version, header fields,
 * shape and file length before exposing rows directly from the mapping, which the destructor
 * unmaps.
 */
#include "vector_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

// Total size of every header written here, including magic, version, length field and padding;
// keeping it fixed lets a header with the final count replace the first one byte for byte.
constexpr size_t kNpyHeaderSize = 128;
// The six magic bytes that start every NPY file; the array also holds a terminating NUL, so users
// compare and copy only 6 bytes.
constexpr char kNpyMagic[] = "\x93NUMPY";

// The value text after 'key': in an NPY header dictionary, or "" when absent.
std::string header_field(const std::string& header, const char* key) {
    // The key is searched in quotes, e.g. 'shape', so a key name that appears inside another value
    // is not matched.
    const std::string quoted = std::string("'") + key + "'";
    size_t at = header.find(quoted);
    if (at == std::string::npos) return "";
    at = header.find(':', at + quoted.size());
    if (at == std::string::npos) return "";
    ++at;
    while (at < header.size() && header[at] == ' ') ++at;
    // A value runs to ')' for a tuple, to the closing quote for a string, else to the next comma.
    // Tuples and strings keep their closer: 'shape': (3, 384) gives "(3, 384)" and 'descr': '<f4'
    // gives "'<f4'", while 'fortran_order': False, gives "False". The search starts at at + 1 so
    // an opening quote is not taken as its own closer.
    const char close = header[at] == '(' ? ')' : header[at] == '\'' ? '\'' : ',';
    const size_t end = header.find(close, at + 1);
    if (end == std::string::npos) return "";
    return header.substr(at, end - at + (close == ',' ? 0 : 1));
}

}  // namespace

bool JsonRecords::add(const std::string& record) {
    buffer_.clear();
    // In array mode the first record is preceded by "[\n" and later ones by ",\n"; the closing
    // bracket is left to finish.
    if (array_) buffer_ += count_ == 0 ? "[\n" : ",\n";
    buffer_ += record;
    if (!array_) buffer_ += '\n';
    ++count_;
    // buffer_ is reused across calls, so its capacity is kept from one record to the next.
    return sink_->write(buffer_);
}

bool JsonRecords::finish() {
    if (!array_) return true;
    // An array with no records becomes "[]\n"; otherwise the last record's line is ended and the
    // array closed.
    return sink_->write(count_ == 0 ? "[]\n" : "\n]\n");
}

std::string npy_header(std::uint64_t rows, int dim) {
    char dictionary[kNpyHeaderSize];
    const int length = std::snprintf(dictionary, sizeof dictionary,
                                     "{'descr': '<f4', 'fortran_order': False, 'shape': (%llu, %d), }",
                                     static_cast<unsigned long long>(rows), dim);
    // Magic, then version 1.0 in the next two bytes.
    std::string header(kNpyMagic, 6);
    header += '\x01';
    header += '\x00';
    // 118 bytes of dictionary and padding: 128 minus 6 magic, 2 version and 2 length bytes, stored
    // little-endian as 118 then 0.
    const size_t text_size = kNpyHeaderSize - 10;
    header += static_cast<char>(text_size & 0xff);
    header += static_cast<char>(text_size >> 8);
    header.append(dictionary, static_cast<size_t>(length));
    // Spaces pad the header to 127 bytes and a newline ends it, so it is 128 bytes whatever the
    // row count, and finish can overwrite it in place.
    header.append(kNpyHeaderSize - 1 - header.size(), ' ');
    header += '\n';
    return header;
}

// Any format name other than json, npy or f32 falls back to JSON lines; only "json" builds the
// records in array mode.
DenseWriter::DenseWriter(OutputSink* sink, const std::string& format)
    : sink_(sink),
      format_(format == "json"  ? Format::Json
              : format == "npy" ? Format::Npy
              : format == "f32" ? Format::F32
                                : Format::Jsonl),
      records_(sink, format == "json") {}

bool DenseWriter::rows(const float* data, int count, int dim) {
    // The first call fixes dim_ and writes the format's preamble; later calls write with the dim
    // they are given.
    if (dim_ < 0) {
        dim_ = dim;
        // An NPY header with 0 rows reserves the 128 bytes at the start; the real count is written
        // there by finish.
        if (format_ == Format::Npy && !sink_->write(npy_header(0, dim))) return false;
        if (format_ == Format::F32) {
            // f32 output has no header, so the row width is reported on standard error for whoever
            // reads the file.
            std::fprintf(stderr, "vorel: f32 output: %d little-endian float32 values per row\n", dim);
        }
    }
    const size_t row_bytes = static_cast<size_t>(dim) * sizeof(float);
    if (format_ == Format::Npy || format_ == Format::F32) {
        count_ += static_cast<std::uint64_t>(count);
        // The binary formats write the whole chunk in one call, count × dim floats: e.g. 32 rows
        // of 384 floats make 49,152 bytes.
        return sink_->write(data, row_bytes * static_cast<size_t>(count));
    }
    std::string row;
    for (int i = 0; i < count; ++i) {
        row.clear();
        append_float_array(&row, data + static_cast<size_t>(i) * static_cast<size_t>(dim), dim);
        if (!records_.add(row)) return false;
    }
    count_ += static_cast<std::uint64_t>(count);
    return true;
}

bool DenseWriter::finish() {
    if (format_ == Format::Npy) {
        const std::string header = npy_header(count_, dim_ < 0 ? 0 : dim_);
        // When no row was ever written, nothing has reached the sink yet, so a header of 0 rows
        // and width 0 is written plainly; otherwise the first 128 bytes are replaced with a header
        // holding the final count.
        return count_ == 0 && dim_ < 0 ? sink_->write(header) : sink_->rewrite_start(header.data(), header.size());
    }
    return format_ == Format::Json ? records_.finish() : true;
}

NpyMatrix::~NpyMatrix() {
    // map_ is non-null only after a successful mmap in open.
    if (map_ != nullptr) munmap(map_, map_size_);
}

bool NpyMatrix::open(const std::string& path, std::string* error) {
    auto refuse = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    map_size_ = static_cast<size_t>(info.st_size);
    // Fewer than 10 bytes cannot hold the magic, the version and a version-1 length field.
    if (map_size_ < 10) {
        ::close(fd);
        return refuse("not an NPY file (too short)");
    }
    // The descriptor is closed right after mapping; the mapping stays usable without it.
    map_ = mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        return refuse(std::strerror(errno));
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(map_);
    if (std::memcmp(bytes, kNpyMagic, 6) != 0) return refuse("not an NPY file");
    const int major = bytes[6];
    size_t header_length;
    size_t text_start;
    // Version 1 stores a 2-byte little-endian header length at offsets 8 and 9, with the text at
    // 10. Versions 2 and 3 use 4 bytes with the text at 12, which needs a file of at least 12
    // bytes.
    if (major == 1) {
        header_length = bytes[8] | (static_cast<size_t>(bytes[9]) << 8);
        text_start = 10;
    } else if ((major == 2 || major == 3) && map_size_ >= 12) {
        header_length = bytes[8] | (static_cast<size_t>(bytes[9]) << 8) | (static_cast<size_t>(bytes[10]) << 16) |
                        (static_cast<size_t>(bytes[11]) << 24);
        text_start = 12;
    } else {
        return refuse("NPY version " + std::to_string(major) + " is not supported");
    }
    // Compared against the bytes left rather than added to text_start, so a huge stated length
    // cannot wrap around.
    if (header_length > map_size_ - text_start) return refuse("the NPY header runs past the end of the file");
    const std::string header(reinterpret_cast<const char*>(bytes) + text_start, header_length);
    const std::string descr = header_field(header, "descr");
    // Only little-endian float32 is accepted, under either of its two spellings, quotes included
    // as header_field returns them.
    if (descr != "'<f4'" && descr != "'<f'") return refuse("the vectors must be little-endian float32, not " + descr);
    if (header_field(header, "fortran_order") != "False") return refuse("the vectors must be in C order");
    const std::string shape = header_field(header, "shape");
    unsigned long long rows = 0;
    long long dim = 0;
    char tail = 0;
    // The shape must read exactly as "(rows, dim)" with ')' right after dim. A 1-D "(5,)" fails
    // because %lld cannot read ')', and "(2, 3, 4)" fails because the tail is ','. The width must
    // be from 1 to 1,048,576.
    if (std::sscanf(shape.c_str(), "(%llu, %lld%c", &rows, &dim, &tail) != 3 || tail != ')' || dim <= 0 ||
        dim > 1 << 20) {
        return refuse("the vectors must be a matrix of rows x width, not shape " + shape);
    }
    const size_t data_start = text_start + header_length;
    const std::uint64_t data_bytes = rows * static_cast<std::uint64_t>(dim) * sizeof(float);
    // Rows are first checked by division, so rows × dim × 4 cannot overflow before it is compared;
    // e.g. shape (10, 384) needs 15,360 bytes after the header.
    if (rows > (map_size_ - data_start) / (static_cast<std::uint64_t>(dim) * sizeof(float)) ||
        data_bytes > map_size_ - data_start) {
        return refuse("the file is shorter than its shape " + shape + " says (cut off?)");
    }
    // Rows are read as floats straight from the mapping, so the data must start at a multiple of 4
    // bytes from the start of the file.
    if (data_start % alignof(float) != 0) return refuse("the vectors are not aligned");
    rows_ = rows;
    dim_ = static_cast<int>(dim);
    data_ = reinterpret_cast<const float*>(bytes + data_start);
    return true;
}
