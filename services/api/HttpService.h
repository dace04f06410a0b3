// The HTTP/1.1 server under the API: cpp-httplib's request parsing, routing and answers, with
// connection handling of our own.
//
// - A connection holds a worker only while a request is being answered. Connections waiting
//   for a request (idle keep-alive ones, and slow ones whose head or body is still arriving)
//   wait together in one poll loop, so any number of them never keep "/health" or a new
//   request from being answered. A request that has started must arrive whole within a
//   minute; when too many connections wait, the ones quiet for longest are closed.
// - Requests written back to back on one connection are all answered, in order.
// - A request without "Content-Length" and without a chunked body has an empty body.
// - Every answer carries a "Date" header; 404 and 500 answers have empty bodies; the library's
//   own "Content-Type: text/plain" for bodies without a type is left out.
// - A listen backlog of 256, address reuse without port sharing, and a bind that reports the
//   system's reason when it fails.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan::services {

class HttpService {
public:
    struct Route {
        std::string method;
        std::string path;
    };

    // `maxWorkers` bounds the requests answered at once; more wait for a worker.
    explicit HttpService(std::size_t maxWorkers = 256);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Register the handlers here. Requests for any other method and path are answered 404.
    httplib::Server& router() { return server_; }
    void allowOnly(std::vector<Route> routes);

    // Binds and listens; the error's readable description when that fails, or when stop()
    // came first.
    std::optional<std::string> bind(const std::string& host, int64_t port);
    // Serves until stop(); the error's description when serving fails. Returns once the
    // requests in progress are answered; waiting connections are closed.
    std::optional<std::string> serve();
    // Closes the listener; serve() returns once the open connections are done. Callable from
    // any thread, at any time, more than once.
    void stop();
    bool stopRequested() const;

    // Answers `input` as the bytes one client sent on a connection that it then closed, on
    // the calling thread; what the server wrote back. Needs no bind.
    std::string serveBytes(std::string_view input);

    // In a handler: whether the client of the request has closed its connection (and sent
    // nothing more). A client that is gone cannot read the answer.
    static bool clientGone();

    // IMF-fixdate of the current time, as the "Date" header carries it.
    static std::string httpDate();

    struct Arrival;
    struct Connection;
    class WaitingRoom;

private:
    class Server : public httplib::Server {
    public:
        explicit Server(HttpService& owner) : owner_(owner) {}
        socket_t takeSocket() { return svr_sock_.exchange(INVALID_SOCKET); }
        socket_t socket() const { return svr_sock_; }
        // The longest body waited for before its request is answered (the body limit, up to 16 MiB).
        std::size_t bodyLimit() const { return std::min<std::size_t>(payload_max_length_, std::size_t(16) << 20); }
        // One request from `stream`; false when the connection is to close.
        bool answerOne(httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
                       const std::function<void(httplib::Request&)>& setup) {
            return process_request(stream, closeConnection, connectionClosed, setup);
        }

    private:
        // Called for every accepted connection, on the accepting thread.
        bool process_and_close_socket(socket_t sock) override;
        HttpService& owner_;
    };

    enum class Outcome { closed, waiting };
    // Answers the requests of `connection` that have arrived whole, one after the other.
    Outcome answer(Connection& connection);
    void accepted(int sock);

    Server server_;
    std::vector<Route> routes_;
    std::size_t maxWorkers_;
    std::unique_ptr<WaitingRoom> waiting_;
    mutable std::mutex mutex_;
    bool stopRequested_ = false;
};

// A task queue that starts a new worker whenever every worker is busy, up to a bound.
// Workers stay until shutdown, which runs the queued jobs and joins them.
class GrowingThreadPool : public httplib::TaskQueue {
public:
    explicit GrowingThreadPool(std::size_t maxThreads);
    ~GrowingThreadPool() override;
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorlan::services
