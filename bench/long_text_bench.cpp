// One very long single-line text encoded at a maximum length: the tokenizer
// as the handles use it (growing windows of the text's beginning) against
// the same tokenizer tokenising the whole text before cutting it (the
// reference, early_stop_window = 0). Each variant runs in a child process so
// its peak memory is its own; rounds alternate the variants; medians are
// printed with the ratio. Both must give the same ids.
//
//   long_text_bench TOKENIZER_JSON [MEGABYTES=100] [MAX_LENGTH=128] [ROUNDS=3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

struct Measured {
    double seconds = 0;
    double peak_mb = 0;
    unsigned long long ids_hash = 0;
};

std::string long_line(size_t bytes) {
    static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog,", "naïve",
                                        "café", "retrieval", "embedding", "2024", "déjà", "vu!", "semantic"};
    std::string text;
    text.reserve(bytes + 16);
    for (unsigned i = 0; text.size() < bytes; i = i * 1103515245u + 12345u) {
        text += words[(i >> 16) % 16];
        text += ' ';
    }
    return text;
}

// Runs one variant in a child; the child reports time and an ids hash
// through a pipe, the parent reads the child's peak resident size.
Measured run_child(const std::string& tokenizer_path, size_t bytes, int max_length, size_t window) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        vorel::detail::TokenizerWrapper tok;
        tok.load_from_file(tokenizer_path, max_length);
        tok.early_stop_window = window;
        const std::string text = long_line(bytes);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<int32_t> ids = tok.encode_single(text);
        Measured m;
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int32_t id : ids) m.ids_hash = m.ids_hash * 1000003u + static_cast<unsigned>(id);
        if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::_Exit(1);
        std::_Exit(0);
    }
    ::close(fds[1]);
    Measured m;
    if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::exit(1);
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TOKENIZER_JSON [MEGABYTES=100] [MAX_LENGTH=128] [ROUNDS=3]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const size_t bytes = static_cast<size_t>(argc > 2 ? std::atof(argv[2]) * (1 << 20) : 100.0 * (1 << 20));
    const int max_length = argc > 3 ? std::atoi(argv[3]) : 128;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const size_t window = vorel::detail::TokenizerWrapper().early_stop_window;

    std::vector<double> fast_s, fast_mb, whole_s, whole_mb;
    unsigned long long fast_hash = 0, whole_hash = 0;
    for (int r = 0; r < rounds; ++r) {
        const Measured fast = run_child(path, bytes, max_length, window);
        const Measured whole = run_child(path, bytes, max_length, 0);
        fast_s.push_back(fast.seconds);
        fast_mb.push_back(fast.peak_mb);
        whole_s.push_back(whole.seconds);
        whole_mb.push_back(whole.peak_mb);
        fast_hash = fast.ids_hash;
        whole_hash = whole.ids_hash;
    }
    std::printf("%.0f MB single line, max_length %d, %d rounds (medians)\n", bytes / 1048576.0, max_length, rounds);
    std::printf("windowed (from %zu bytes): %.4f s, peak %.0f MB\n", window, median(fast_s), median(fast_mb));
    std::printf("whole text (reference):  %.4f s, peak %.0f MB\n", median(whole_s), median(whole_mb));
    std::printf("ratio: %.0fx faster, %.1fx less peak memory; ids %s\n", median(whole_s) / median(fast_s),
                median(whole_mb) / median(fast_mb), fast_hash == whole_hash ? "identical" : "DIFFER");
    return fast_hash == whole_hash ? 0 : 1;
}
