// A loopback model hub for tests: a Python HTTP server on 127.0.0.1 that serves
// a temporary tree at "/" + repository + "/resolve/main/" + file, plus helpers
// for temporary directories and environment variables.
#pragma once

#include <string>
#include <vector>

namespace hubtest {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable and restores the
// earlier state when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_value_;
    bool had_value_;
};

// How the hub answers one file (see hub_server.py).
struct Behaviour {
    int status = 0;            // non-zero: answer with this HTTP status, no body
    std::string redirect;      // non-empty: 302 to this location
    bool no_length = false;    // body without Content-Length
    long break_after = -1;     // >= 0: send this many bytes, then drop the connection
    int pace_ms = 0;           // sleep between 64 KiB pieces
    int stall_s = 0;           // > 0: answer nothing for this long (after break_after bytes when set)
    long long content_length = -1;  // >= 0: announced instead of the file's size
    bool endless = false;      // no Content-Length, the file repeated until the client hangs up
    bool chunked = false;      // chunked body (with break_after: cut before the last chunk)
    std::string etag{};        // non-empty: sent as ETag
    std::string linked_etag{};  // non-empty: sent as X-Linked-Etag
    long long linked_size = -1;  // >= 0: sent as X-Linked-Size
    bool no_range = false;     // answer Range requests with the whole file
};

struct Request {
    std::string path;
    std::string user_agent;
    std::string range;  // the Range header, "" when none
};

class HubServer {
public:
    // Serves `root` (a fresh temporary tree when empty).
    explicit HubServer(const std::string& root = "");
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    const std::string& root() const { return root_; }
    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Writes root/<repo>/<file>; returns its local path.
    std::string add_file(const std::string& repo, const std::string& file, const std::string& content);
    void set_behaviour(const std::string& repo, const std::string& file, const Behaviour& behaviour);
    // Requests seen so far, in arrival order.
    std::vector<Request> requests() const;

private:
    std::string root_;
    std::string log_path_;
    int pid_ = -1;
    int port_ = 0;
    TempDir* own_root_ = nullptr;
};

// 64 lowercase hex digits.
std::string sha256_hex(const std::string& bytes);

// Whole file as a string ("" when unreadable).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Regular files below dir, as paths relative to it, sorted; the cache's
// bookkeeping folders (".vorel") are left out.
std::vector<std::string> list_files(const std::string& dir);

}  // namespace hubtest
