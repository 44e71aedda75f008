/*
 * Provides the streaming plumbing shared by the commands. for_each_chunk pulls chunks from
 * TextSource::next, which gathers texts from next_one; next_one serves the command's arguments or
 * reads lines with getline, opening the file or standard input lazily on the first read. After
 * each chunk the callback runs and Progress::update redraws the progress line, asking the source
 * for fraction_done to estimate the time left. OutputSink writes to a temporary file that commit
 * renames over the target, to a tmpfile spool copied to standard output at commit, or straight to
 * standard output. It keeps only the first error, and every later call refuses once one is
 * recorded.
 */
#include "cli_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "cli_options.h"

// Arguments take precedence over --input and standard input; marking them opened keeps open() from
// ever running for them.
TextSource::TextSource(const Args& args, std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), path_(args.text("--input")) {
    if (!arguments_.empty()) {
        name_ = "the arguments";
        opened_ = true;
    } else {
        name_ = path_.empty() ? "standard input" : path_;
        // A terminal waiting silently for texts looks hung: say what it waits for.
        hint_ = path_.empty() && isatty(STDIN_FILENO);
    }
    command_ = args.command();
}

// Standard input is never closed; line_ is the getline buffer, and free on a null pointer is
// harmless.
TextSource::~TextSource() {
    if (file_ != nullptr && file_ != stdin) std::fclose(file_);
    std::free(line_);
}

// opened_ is set before trying, so a failed open is not retried; failed_ then stops next_one.
bool TextSource::open() {
    opened_ = true;
    if (path_.empty()) {
        file_ = stdin;
        if (hint_) {
            std::fprintf(stderr,
                         "vorel: reading texts from standard input, one per line; end with Ctrl-D "
                         "(see 'vorel %s --help')\n",
                         command_.c_str());
        }
    } else {
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr) {
            std::fprintf(stderr, "vorel: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
            failed_ = true;
            return false;
        }
    }
    // The size is known only for regular files and counts from the current offset, e.g. a
    // 1000-byte file already read to byte 200 gives 800; pipes leave total_bytes_ at 0.
    struct stat info {};
    if (fstat(fileno(file_), &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t position = lseek(fileno(file_), 0, SEEK_CUR);
        const off_t start = position > 0 ? position : 0;
        if (info.st_size > start) total_bytes_ = static_cast<std::uint64_t>(info.st_size - start);
    }
    return true;
}

bool TextSource::next_one(std::string* text) {
    if (!arguments_.empty()) {
        if (argument_index_ >= arguments_.size()) return false;
        *text = arguments_[argument_index_++];
        return true;
    }
    // This is where the lazy open happens, on the first line requested.
    if (failed_ || (!opened_ && !open()) || file_ == nullptr) return false;
    // Cleared so that the cause reported below comes from this getline.
    errno = 0;
    const ssize_t length = getline(&line_, &line_capacity_, file_);
    // A negative length means end of input or an error; only an error is reported and sets
    // failed_, so a clean end returns false with failed() still false.
    if (length < 0) {
        if (std::ferror(file_)) {
            std::fprintf(stderr, "vorel: cannot read %s: %s\n", name_.c_str(),
                         std::strerror(errno != 0 ? errno : EIO));
            failed_ = true;
        }
        return false;
    }
    ++line_number_;
    // Counted before the newline is dropped, so it measures the same bytes as total_bytes_.
    bytes_read_ += static_cast<std::uint64_t>(length);
    size_t size = static_cast<size_t>(length);
    // Only "\n" is stripped, e.g. "abc\n" (length 4) gives "abc"; a "\r" before it stays in the
    // text.
    if (size > 0 && line_[size - 1] == '\n') --size;
    if (std::memchr(line_, '\0', size) != nullptr) {
        std::fprintf(stderr, "vorel: line %llu of %s holds a NUL character; texts are refused rather than cut there\n",
                     static_cast<unsigned long long>(line_number_), name_.c_str());
        failed_ = true;
        return false;
    }
    text->assign(line_, size);
    return true;
}

// Returns false once failed_ is set, even when the chunk already holds texts read before the
// error.
bool TextSource::next(size_t max, std::vector<std::string>* chunk) {
    chunk->clear();
    std::string text;
    while (chunk->size() < max && next_one(&text)) chunk->push_back(std::move(text));
    return !chunk->empty() && !failed_;
}

// E.g. 3 of 4 arguments handed out gives 0.75; the byte ratio is capped at 1 in case the file grew
// while being read.
double TextSource::fraction_done() const {
    if (!arguments_.empty()) return static_cast<double>(argument_index_) / static_cast<double>(arguments_.size());
    if (total_bytes_ == 0) return -1;
    return std::min(1.0, static_cast<double>(bytes_read_) / static_cast<double>(total_bytes_));
}

// There are three modes: a spool tmpfile before standard output, standard output directly, or a
// file path with a temporary file such as "out.npy.tmp.<pid>" beside it.
OutputSink::OutputSink(const std::string& path, bool seekable) : path_(path) {
    if (path.empty()) {
        name_ = "standard output";
        if (seekable) {
            spool_ = true;
            file_ = std::tmpfile();
            if (file_ == nullptr) fail("spool");
        } else {
            file_ = stdout;
        }
        return;
    }
    name_ = path;
    temporary_path_ = path + ".tmp." + std::to_string(getpid());
    file_ = std::fopen(temporary_path_.c_str(), "wb");
    if (file_ == nullptr) fail("create");
}

// commit clears file_ before closing, so a failed rename still gets its temporary file removed
// here.
OutputSink::~OutputSink() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    if (!committed_ && !temporary_path_.empty()) std::remove(temporary_path_.c_str());
}

// Only the first error is kept; an errno of 0 is reported as EIO.
bool OutputSink::fail(const char* action) {
    if (error_.empty()) {
        const int cause = errno != 0 ? errno : EIO;
        error_ = std::string("cannot ") + action + " " + name_ + ": " + std::strerror(cause);
    }
    return false;
}

// A zero-size write succeeds without calling fwrite.
bool OutputSink::write(const void* data, size_t size) {
    if (!ok() || file_ == nullptr) return false;
    errno = 0;
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) return fail("write");
    return true;
}

bool OutputSink::flush() {
    if (!ok() || file_ == nullptr) return false;
    errno = 0;
    // Only standard output is flushed here; file and spool sinks stay buffered until commit.
    if (file_ == stdout && std::fflush(stdout) != 0) return fail("write");
    return true;
}

// The flush comes before the seek so buffered bytes land first, and the final seek to the end
// makes later writes append instead of overwriting.
bool OutputSink::rewrite_start(const void* data, size_t size) {
    if (!ok() || file_ == nullptr || file_ == stdout) return false;
    errno = 0;
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return fail("write");
    if (std::fwrite(data, 1, size, file_) != size) return fail("write");
    if (std::fseek(file_, 0, SEEK_END) != 0) return fail("write");
    return true;
}

bool OutputSink::commit() {
    if (!ok() || file_ == nullptr) return false;
    errno = 0;
    if (std::fflush(file_) != 0) return fail("write");
    // The spool is copied to standard output in 64 KiB blocks after rewinding it.
    if (spool_) {
        std::rewind(file_);
        char block[1 << 16];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, file_)) > 0) {
            if (std::fwrite(block, 1, got, stdout) != got) return fail("write");
        }
        if (std::ferror(file_)) return fail("read back the spooled");
        if (std::fflush(stdout) != 0) return fail("write");
    } else if (!temporary_path_.empty()) {
        // file_ is cleared before fclose so the destructor never closes it a second time, even
        // when fclose fails.
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) return fail("write");
        if (std::rename(temporary_path_.c_str(), path_.c_str()) != 0) return fail("rename the output into");
    }
    committed_ = true;
    return true;
}

// Falls back to a generic message when no cause was recorded.
int OutputSink::report() const {
    std::fprintf(stderr, "vorel: %s\n", error_.empty() ? "cannot write the output" : error_.c_str());
    return 1;
}

namespace {

// Rounds to whole seconds, e.g. 3725.4 gives "1:02:05" and 65.6 gives "1:06".
std::string clock_text(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    char buffer[32];
    if (total >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
    }
    return buffer;
}

}  // namespace

Progress::Progress(const Args& args, const TextSource& source)
    : source_(source), start_(std::chrono::steady_clock::now()), last_(start_) {
    // --no-progress always wins; otherwise the line shows with --progress or when standard error
    // is a terminal.
    terminal_ = isatty(STDERR_FILENO) != 0;
    enabled_ = !args.flag("--no-progress") && (args.flag("--progress") || terminal_);
}

void Progress::update(std::uint64_t texts_done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 200 ms on a terminal and every second elsewhere.
    if (now - last_ < std::chrono::milliseconds(terminal_ ? 200 : 1000)) return;
    last_ = now;
    print(texts_done, false);
}

void Progress::finish(std::uint64_t texts_done) {
    if (enabled_) print(texts_done, true);
}

void Progress::print(std::uint64_t texts_done, bool final) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(texts_done) / elapsed : 0;
    // On a terminal, a carriage return and an erase-line sequence let each line overwrite the
    // last, so only the final line ends with a newline.
    const char* start = terminal_ ? "\r\033[K" : "";
    if (final) {
        std::fprintf(stderr, "%svorel: %llu texts in %s (%.0f texts/s)\n", start,
                     static_cast<unsigned long long>(texts_done), clock_text(elapsed).c_str(), rate);
        return;
    }
    std::string eta;
    const double done = source_.fraction_done();
    // Time left is elapsed*(1-done)/done, e.g. 25% after 30 s gives 90 s, shown as "1:30"; an
    // unknown size (-1) omits it.
    if (done > 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, ", %.0f%%, %s left", 100 * done,
                      clock_text(elapsed * (1 - done) / done).c_str());
        eta = buffer;
    }
    std::fprintf(stderr, "%svorel: %llu texts, %.0f texts/s, %s elapsed%s%s", start,
                 static_cast<unsigned long long>(texts_done), rate, clock_text(elapsed).c_str(), eta.c_str(),
                 terminal_ ? "" : "\n");
    std::fflush(stderr);
}

// A non-zero status from the command is kept as it is, even when the flush also fails.
int finish_standard_output(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    if (status != 0) return status;  // the command has said what failed
    std::fprintf(stderr, "vorel: cannot write standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return 1;
}

int for_each_chunk(const Args& args, TextSource* source, Progress* progress,
                   const std::function<int(const std::vector<std::string>& chunk, std::uint64_t first)>& each,
                   std::uint64_t* done) {
    const size_t chunk_size = static_cast<size_t>(args.integer("--chunk-size"));
    std::vector<std::string> chunk;
    *done = 0;
    // first is the count handed on before this chunk, e.g. with chunks of 100 the third chunk
    // starts at 200.
    while (source->next(chunk_size, &chunk)) {
        const int status = each(chunk, *done);
        if (status != 0) return status;
        *done += chunk.size();
        progress->update(*done);
    }
    // The loop also stops on an input error; this tells that case apart from a clean end.
    return source->failed() ? 1 : 0;
}

void append_json_string(std::string* out, const std::string& text) {
    out->push_back('"');
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out->append(escape);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

void append_float(std::string* out, float value) {
    char buffer[32];
    // to_chars without a precision gives the shortest form that reads back to the same float.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out->append(buffer, result.ptr);
}

void append_float_array(std::string* out, const float* values, int count) {
    out->push_back('[');
    for (int j = 0; j < count; ++j) {
        if (j > 0) out->push_back(',');
        append_float(out, values[j]);
    }
    out->push_back(']');
}
