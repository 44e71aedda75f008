#include "serve_main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "elastic_pool.h"
#include "http_api.h"
#include "serve_options.h"

namespace vorel_serve {

namespace {

// SIGTERM and SIGINT are blocked in every thread and taken by one watcher
// thread, which stops the listener and then gives the accepted requests up to
// the drain timeout to finish.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~StopSignals() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        if (watcher_.joinable()) watcher_.join();
        // A stop signal still pending would act as soon as the mask is restored.
        const timespec now{0, 0};
        while (sigtimedwait(&set_, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // on_stop runs once, on the watcher thread, when a signal arrives.
    template <typename OnStop>
    void watch(int drain_timeout_s, OnStop on_stop) {
        watcher_ = std::thread([this, drain_timeout_s, on_stop] {
            const timespec poll{0, 200 * 1000 * 1000};
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (finished_) return;
                }
                const int signal = sigtimedwait(&set_, nullptr, &poll);
                if (signal == SIGTERM || signal == SIGINT) break;
            }
            on_stop();
            // Further signals while draining are taken here and change nothing.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(drain_timeout_s);
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (finished_) return;
                }
                if (std::chrono::steady_clock::now() >= deadline) break;
                sigtimedwait(&set_, nullptr, &poll);
            }
            std::fprintf(stderr, "vorel-serve: requests still running after the drain timeout (%d s); exiting\n",
                         drain_timeout_s);
            std::fflush(stderr);
            std::_Exit(1);
        });
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
    std::mutex mutex_;
    bool finished_ = false;
    std::thread watcher_;
};

// cpp-httplib listens with a backlog of 5 connections: a burst of clients
// connecting at once overflows it and some are reset. Listening again on the
// bound socket widens the queue.
class HttpServer : public httplib::Server {
public:
    bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

int serve(const ServeOptions& options) {
    ServerState state(options);
    HttpServer server;
    // Before any thread starts, so that every thread inherits the mask; ends
    // (joining its watcher) before the server it stops is destroyed.
    StopSignals signals;
    const size_t connection_threads = static_cast<size_t>(options.max_concurrent_requests) + 16;
    server.new_task_queue = [connection_threads] { return new ElasticPool(connection_threads); };
    // Answers go out as headers, then body: with Nagle's algorithm the body
    // waits for the client's delayed acknowledgement, about 40 ms per request
    // on a kept-alive connection. Accepted sockets take the listener's setting.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(options.max_body_bytes);
    server.set_read_timeout(options.read_timeout_s, 0);
    server.set_write_timeout(options.read_timeout_s, 0);
    server.set_keep_alive_timeout(options.idle_timeout_s);
    install_routes(server, state);

    int port = options.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                                 : server.bind_to_port(options.host, port);
    if (!bound || !server.widen_backlog()) {
        std::fprintf(stderr, "vorel-serve: cannot listen on %s:%d\n", options.host.c_str(), options.port);
        return 1;
    }
    std::thread listener([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    signals.watch(options.drain_timeout_s, [&state, &server] {
        state.draining = true;
        std::fprintf(stderr, "vorel-serve: stopping: finishing the accepted requests\n");
        server.stop();
    });

    int status = 0;
    try {
        load_text_model(options, state.text);
        if (!options.reranker_dir.empty() || !options.reranker.empty()) load_rerank_model(options, state.rerank);
        if (!options.sparse_dir.empty() || !options.sparse.empty()) load_sparse_model(options, state.sparse);
        start_workers(state);
        state.ready = true;
        std::printf("vorel-serve: listening on http://%s:%d\n", options.host.c_str(), port);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorel-serve: %s\n", e.what());
        status = 1;
        server.stop();
    }
    listener.join();  // returns once stopped and every connection thread has finished
    // No handler is left waiting: the workers' queues are empty.
    state.text_worker.reset();
    state.rerank_worker.reset();
    state.sparse_worker.reset();
    if (status == 0) std::fprintf(stderr, "vorel-serve: stopped\n");
    return status;
}

}  // namespace

}  // namespace vorel_serve

int vorel_serve_main(int argc, char** argv) {
    vorel_serve::ServeOptions options;
    std::string error;
    bool help = false;
    if (!vorel_serve::parse_serve_options(argc, argv, options, &error, &help)) {
        std::fprintf(stderr, "vorel-serve: %s\n%s", error.c_str(), vorel_serve::serve_usage());
        return 2;
    }
    if (help) {
        std::fputs(vorel_serve::serve_usage(), stdout);
        return 0;
    }
    return vorel_serve::serve(options);
}
