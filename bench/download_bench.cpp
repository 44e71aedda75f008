// Downloads a 1 GiB file from the loopback hub with the library, then with the
// curl command-line tool from the same server into the same directory, and
// prints both throughputs, their ratio and the peak resident memory of this
// process (the body must stream to disk, never sit in memory).
//
// Usage: download_bench [size_mib=1024] [rounds=5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/hub.h"
#include "support/hub_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const long size_mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const double size_mb = static_cast<double>(size_mib) * 1024 * 1024 / 1e6;

    hubtest::TempDir work;
    hubtest::HubServer hub(work.path() + "/hub");
    // A sparse file: the server reads it from the page cache without disk traffic.
    const std::string served = hub.add_file("bench/repo", "big.bin", "");
    fs::resize_file(served, static_cast<uintmax_t>(size_mib) * 1024 * 1024);
    hubtest::ScopedEnv endpoint("HF_ENDPOINT", hub.base_url().c_str());
    const std::string url = vorel::detail::hub_file_url("bench/repo", "big.bin");
    const std::string dest = work.path() + "/out/big.bin";
    fs::create_directories(work.path() + "/out");

    // Rounds alternate which client goes first, and start from flushed disk
    // caches, so that neither side pays the other's write-back.
    auto run_library = [&] {
        const auto start = Clock::now();
        const bool ok = vorel::detail::download_hf_file("bench/repo", "big.bin", dest, nullptr, nullptr);
        const double s = seconds_since(start);
        if (!ok || fs::file_size(dest) != fs::file_size(served)) throw std::runtime_error("library download failed");
        return s;
    };
    const std::string command = "curl -sSf -o '" + dest + "' '" + url + "'";
    auto run_curl = [&] {
        const auto start = Clock::now();
        const int rc = std::system(command.c_str());
        const double s = seconds_since(start);
        if (rc != 0 || fs::file_size(dest) != fs::file_size(served)) throw std::runtime_error("curl download failed");
        return s;
    };
    auto timed = [&](auto&& run) {
        fs::remove(dest);
        ::sync();
        const double s = run();
        fs::remove(dest);
        return s;
    };

    // One untimed fetch brings the served file into the page cache.
    if (std::system(("curl -sSf -o /dev/null '" + url + "'").c_str()) != 0) {
        std::fprintf(stderr, "warm-up fetch failed\n");
        return 1;
    }

    std::vector<double> lib_times, curl_times;
    const long rss_before = peak_rss_kib();
    for (int round = 0; round < rounds; ++round) {
        double lib, curl;
        if (round % 2 == 0) {
            lib = timed(run_library);
            curl = timed(run_curl);
        } else {
            curl = timed(run_curl);
            lib = timed(run_library);
        }
        std::printf("round %d: library %.1f MB/s, curl %.1f MB/s\n", round + 1, size_mb / lib, size_mb / curl);
        std::fflush(stdout);
        lib_times.push_back(lib);
        curl_times.push_back(curl);
    }
    const long rss = peak_rss_kib();

    const double lib = median(lib_times), curl = median(curl_times);
    const double ratio = curl / lib;
    std::printf("file: %ld MiB; median of %d rounds\n", size_mib, rounds);
    std::printf("library: %.1f MB/s, curl CLI: %.1f MB/s, ratio %.2fx (target >= 0.80x): %s\n", size_mb / lib,
                size_mb / curl, ratio, ratio >= 0.8 ? "ok" : "BELOW TARGET");
    std::printf("peak RSS: %.1f MiB (%.1f MiB before the downloads; target < 64 MiB): %s\n", rss / 1024.0,
                rss_before / 1024.0, rss < 64 * 1024 ? "ok" : "ABOVE TARGET");
    return ratio >= 0.8 && rss < 64 * 1024 ? 0 : 2;
}
