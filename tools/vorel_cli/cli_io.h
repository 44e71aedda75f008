// Streaming input and output of the commands: texts read in chunks, results
// written to standard output or a file renamed into place, a progress line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class Args;

// The texts of a command: its arguments, the lines of --input FILE, or the
// lines of standard input, handed out in chunks so that memory is bounded by
// the chunk, not by the input. A line holding a NUL character is refused (a C
// string would silently cut it there).
class TextSource {
public:
    // Texts from `arguments` when there are any, else from --input (when the
    // command has it and it is given), else from standard input; with a
    // terminal on standard input a one-line hint is printed first.
    TextSource(const Args& args, std::vector<std::string> arguments);
    ~TextSource();
    TextSource(const TextSource&) = delete;
    TextSource& operator=(const TextSource&) = delete;

    // Fills `chunk` with up to `max` texts; false at the end of the input or on
    // an error (then failed() is true and the message has been printed).
    bool next(size_t max, std::vector<std::string>* chunk);
    // One text (the rerank query taken from the first line); false at the end.
    bool next_one(std::string* text);
    bool failed() const { return failed_; }
    // Fraction of the input read, or -1 when its size is unknown (a pipe).
    double fraction_done() const;
    const std::string& name() const { return name_; }

private:
    bool open();
    std::vector<std::string> arguments_;
    size_t argument_index_ = 0;
    std::string path_;  // --input FILE; empty: standard input
    std::string name_;  // for messages
    std::string command_;
    std::FILE* file_ = nullptr;
    bool opened_ = false;
    bool failed_ = false;
    bool hint_ = false;
    std::uint64_t line_number_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t total_bytes_ = 0;  // 0: unknown
    char* line_ = nullptr;
    size_t line_capacity_ = 0;
};

// Where results go: standard output, or --output FILE written as a temporary
// file beside it and renamed into place by commit(). A seekable sink (the
// temporary file, or a spool file in front of standard output) can have its
// beginning rewritten, which NPY output needs for its row count.
class OutputSink {
public:
    // path empty: standard output. seekable: spool standard output through a
    // temporary file copied out at commit().
    OutputSink(const std::string& path, bool seekable);
    ~OutputSink();  // removes an uncommitted temporary file
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    bool ok() const { return error_.empty(); }
    bool write(const void* data, size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Hands what is written so far on (standard output), so that a reader sees each chunk as it is done.
    bool flush();
    // Rewrites `size` bytes at the sink's beginning (seekable sinks only).
    bool rewrite_start(const void* data, size_t size);
    // Flushes and moves the output into place; false (after printing why) on
    // any write error so far.
    bool commit();
    // Prints the write error ("vorel: cannot write OUT: cause") and returns 1.
    int report() const;

private:
    bool fail(const char* action);
    std::string name_;  // for messages
    std::string path_;
    std::string temporary_path_;
    std::FILE* file_ = nullptr;
    bool spool_ = false;
    bool committed_ = false;
    std::string error_;
};

// The progress line on standard error: texts done, texts per second, elapsed
// time and, when the input size is known, the share done and the time left.
// On a terminal (or with --progress) unless --no-progress; the last line gives
// the totals.
class Progress {
public:
    Progress(const Args& args, const TextSource& source);
    void update(std::uint64_t texts_done);
    void finish(std::uint64_t texts_done);

private:
    void print(std::uint64_t texts_done, bool final);
    const TextSource& source_;
    bool enabled_ = false;
    bool terminal_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Hands the source's texts to `each` chunk by chunk (--chunk-size texts; `first`
// is the input position of the chunk's first text), updating the progress line.
// Returns 0 when the input ended well, else the exit status of the failure
// (its message printed): `each`'s non-zero status, or 1 for an input error.
// *done counts the texts handed on.
int for_each_chunk(const Args& args, TextSource* source, Progress* progress,
                   const std::function<int(const std::vector<std::string>& chunk, std::uint64_t first)>& each,
                   std::uint64_t* done);

// Flushes standard output at the end of a command; a write error turns a
// successful status into 1 with the cause printed ("vorel: cannot write
// standard output: No space left on device").
int finish_standard_output(int status);

// Appends text as a JSON string (quoted and escaped).
void append_json_string(std::string* out, const std::string& text);
// Appends the shortest decimal form that reads back as the same float.
void append_float(std::string* out, float value);
// Appends "[v0,v1,...]".
void append_float_array(std::string* out, const float* values, int count);
