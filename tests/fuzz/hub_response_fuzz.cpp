// Hub download responses: a loopback server answers every request of
// vorel_ensure_gguf_model with the fuzzed bytes (status line, headers, body)
// and closes the connection. Every request, redirects to any host included,
// goes to that server: it is the hub endpoint and the HTTP(S) proxy too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {

// Guards response, which LLVMFuzzerTestOneInput replaces for each input while the server thread
// copies it for each connection.
std::mutex response_mutex;
std::string response;
// Set once at start; each input removes only the repo's folder below it, so the directory itself
// stays.
std::string cache;

void answer(int client) {
    // The two-second receive timeout ends the wait for a client that never sends a blank line, so
    // one stuck request cannot stall the server thread.
    timeval timeout{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[4096];
    // Reading stops at the blank line that ends the headers, or after 64 KiB, so a request body is
    // never waited for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(response_mutex);
        // Copying under the lock lets the send run without holding it while the next input may
        // replace response.
        reply = response;
    }
    size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL makes a client that closed early give an error return here rather than a
        // SIGPIPE that ends the process.
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
}

// Serves connections one at a time until the process exits.
int start_server() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left zero by the value-initialisation above, so the kernel picks a free one and
    // getsockname writes it back into address.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    // Connections are served one at a time, so each request the library makes, redirects included,
    // gets the bytes of the current input.
    std::thread([listener] {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0) answer(client);
        }
    }).detach();
    return ntohs(address.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string base = "http://127.0.0.1:" + std::to_string(start_server());
    ::setenv("HF_ENDPOINT", base.c_str(), 1);
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(proxy, base.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    cache = fuzzsupport::make_dir("cache");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(response_mutex);
        response.assign(reinterpret_cast<const char*>(data), size);
    }
    char* path = nullptr;
    // Any failure is acceptable for fuzzed bytes; a success must leave a non-null path to an
    // existing regular file.
    if (vorel_ensure_gguf_model("org/repo", "model.gguf", cache.c_str(), 0, 0, &path) == VOREL_OK) {
        if (path == nullptr || !std::filesystem::is_regular_file(path)) std::abort();
    }
    vorel_free_string(path);
    // Removes what this input's download left, so the next input starts with no cached copy.
    std::filesystem::remove_all(cache + "/models--org-repo");
    return 0;
}
