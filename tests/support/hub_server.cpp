/*
 * Runs a Python HTTP server as a child process for tests, plus helpers for files, SHA-256 digests,
 * temporary directories and environment variables. HubServer's constructor chooses or creates a
 * root tree and an empty request log. It then spawns the server script with stdout on a pipe and
 * reads its first line, "PORT <n>", to learn where it listens; the destructor terminates and reaps
 * the child. Tests place files with add_file and shape per-file answers by writing a JSON sidecar
 * next to the file. requests() parses the tab-separated log that the server writes.
 */
#include "support/hub_server.h"

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawn so the child inherits the test's current environment, including any
// ScopedEnv changes made before construction.
extern char** environ;

namespace hubtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place; an empty TMPDIR is treated like an unset one.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vorel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_value_ = old != nullptr;
    // The old value is copied now, because the pointer from getenv may not stay valid after the
    // setenv or unsetenv below.
    if (had_value_) old_value_ = old;
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_value_) {
        ::setenv(name_.c_str(), old_value_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte, high nibble first, so a 32-byte digest gives 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    return hex;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content) {
    // Parent directories are created first so nested repository and file paths can be written in
    // one call.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> list_files(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error_code form, a missing or unreadable directory ends the loop and returns an
    // empty list instead of throwing.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // The cache's .vorel folders are skipped entirely rather than walked and filtered.
        if (it->is_directory() && it->path().filename() == ".vorel") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files.push_back(fs::relative(it->path(), dir).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

#ifndef VOREL_HUB_SERVER_SCRIPT
#define VOREL_HUB_SERVER_SCRIPT VOREL_SOURCE_DIR "/tests/support/hub_server.py"
#endif

HubServer::HubServer(const std::string& root) {
    if (root.empty()) {
        // An owned root serves the "hub" subdirectory and keeps the log beside it, so the log is
        // never served as a file.
        own_root_ = new TempDir();
        root_ = own_root_->path() + "/hub";
        fs::create_directories(root_);
        log_path_ = own_root_->path() + "/requests.log";
    } else {
        root_ = root;
        // With a given root, the log is a sibling file "<root>.requests.log", outside the served
        // tree.
        log_path_ = root + ".requests.log";
    }
    // The log is created empty before the spawn, so requests() always finds a file holding only
    // this server's requests.
    write_file(log_path_, "");

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child closes both original
    // descriptors so only its stdout holds the pipe open.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<std::string> args = {VOREL_PYTHON, VOREL_HUB_SERVER_SCRIPT, "--root", root_, "--log", log_path_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        delete own_root_;
        throw std::runtime_error("cannot start the hub server");
    }
    pid_ = pid;

    // First line of its output: "PORT <n>".
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // Reads until a newline arrives, each wait limited to 20 seconds; end of file, a read error or
    // a timeout stops the loop with whatever was read.
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Text not starting with "PORT " leaves port_ at 0, which fails the check below.
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        delete own_root_;
        throw std::runtime_error("the hub server did not report its port");
    }
}

HubServer::~HubServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // A log beside a given root is removed here; an owned root's log goes away with the temporary
    // directory.
    if (own_root_ == nullptr) {
        std::error_code ec;
        fs::remove(log_path_, ec);
    }
    delete own_root_;
}

std::string HubServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HubServer::add_file(const std::string& repo, const std::string& file, const std::string& content) {
    const std::string path = root_ + "/" + repo + "/" + file;
    write_file(path, content);
    return path;
}

// Writes a JSON object holding only the fields that differ from their defaults, with sep placing
// ", " between them. For example, status 404 with no_range gives {"status": 404, "no_range":
// true}.
void HubServer::set_behaviour(const std::string& repo, const std::string& file, const Behaviour& b) {
    std::ostringstream json;
    json << "{";
    const char* sep = "";
    auto field = [&](const std::string& text) {
        json << sep << text;
        sep = ", ";
    };
    if (b.status != 0) field("\"status\": " + std::to_string(b.status));
    if (!b.redirect.empty()) field("\"redirect\": \"" + b.redirect + "\"");
    if (b.no_length) field("\"no_length\": true");
    if (b.break_after >= 0) field("\"break_after\": " + std::to_string(b.break_after));
    if (b.pace_ms > 0) field("\"pace_ms\": " + std::to_string(b.pace_ms));
    if (b.stall_s > 0) field("\"stall_s\": " + std::to_string(b.stall_s));
    if (b.content_length >= 0) field("\"content_length\": " + std::to_string(b.content_length));
    if (b.endless) field("\"endless\": true");
    if (b.chunked) field("\"chunked\": true");
    // ETags come quoted: their quotes are escaped for JSON.
    const auto json_string = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return out + "\"";
    };
    if (!b.etag.empty()) field("\"etag\": " + json_string(b.etag));
    if (!b.linked_etag.empty()) field("\"linked_etag\": " + json_string(b.linked_etag));
    if (b.linked_size >= 0) field("\"linked_size\": " + std::to_string(b.linked_size));
    if (b.no_range) field("\"no_range\": true");
    json << "}";
    write_file(root_ + "/" + repo + "/" + file + ".__behaviour", json.str());
}

std::vector<Request> HubServer::requests() const {
    std::vector<Request> out;
    std::istringstream in(read_file(log_path_));
    std::string line;
    // Each log line is path, tab, user agent, tab, range; missing tabs leave the later fields
    // empty. For example, "/a\tcurl" gives path "/a", agent "curl" and range "".
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        // tab2 - tab - 1 is the length of the user agent between the two tabs; with no second tab,
        // the agent runs to the line's end.
        out.push_back({line.substr(0, tab),
                       tab == std::string::npos ? "" : line.substr(tab + 1, tab2 == std::string::npos ? tab2 : tab2 - tab - 1),
                       tab2 == std::string::npos ? "" : line.substr(tab2 + 1)});
    }
    return out;
}

}  // namespace hubtest
