#include "services/api/HttpService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace quorlan::services {

using Clock = std::chrono::steady_clock;

namespace {

// How long a worker waits for more bytes of a request, or for the client to take some.
constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
// A request that has begun to arrive must be whole by then.
constexpr std::chrono::seconds kRequestTimeout{60};
// A head that has not ended after this many bytes goes to the library, which refuses it.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

// ---- worker pool

struct GrowingThreadPool::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t maxThreads = 1;
    bool shuttingDown = false;

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            changed.wait(lock, [&] { return !jobs.empty() || shuttingDown; });
            --idle;
            if (jobs.empty()) return;  // shutting down with nothing left
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }
};

GrowingThreadPool::GrowingThreadPool(std::size_t maxThreads) : state_(std::make_shared<State>()) {
    state_->maxThreads = std::max<std::size_t>(1, maxThreads);
}

GrowingThreadPool::~GrowingThreadPool() { shutdown(); }

void GrowingThreadPool::enqueue(std::function<void()> fn) {
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(std::move(fn));
    if (state_->jobs.size() > state_->idle && state_->threads.size() < state_->maxThreads) {
        try {
            state_->threads.emplace_back([state = state_.get()] { state->work(); });
        } catch (const std::system_error&) {
            // no thread now: the job waits for a busy worker
        }
    }
    lock.unlock();
    state_->changed.notify_one();
}

void GrowingThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->shuttingDown = true;
        threads.swap(state_->threads);
    }
    state_->changed.notify_all();
    for (std::thread& t : threads) t.join();
}

// ---- connections

namespace {

// Follows a chunked body as the library reads it: lines of a size in hexadecimal, each
// followed by that many bytes and a line; after the size 0, one more line.
class ChunkScanner {
public:
    bool done() const { return state_ == State::done; }
    bool bad() const { return state_ == State::bad; }
    // Takes bytes of the body; how many it used (none once done or bad).
    std::size_t feed(std::string_view bytes) {
        std::size_t used = 0;
        while (used < bytes.size() && state_ != State::done && state_ != State::bad) {
            if (state_ == State::data) {
                const std::size_t n = std::size_t(std::min<uint64_t>(remaining_, bytes.size() - used));
                used += n;
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::dataEnd;
                continue;
            }
            const char c = bytes[used++];
            if (state_ == State::size && line_.size() < kHeadLimit) line_.push_back(c);
            if (c != '\n') continue;
            if (state_ == State::dataEnd) {
                state_ = State::size;
            } else if (state_ == State::last) {
                state_ = State::done;
            } else {
                char* end = nullptr;
                const unsigned long size = std::strtoul(line_.c_str(), &end, 16);
                const bool readable = end != line_.c_str() && size != ULONG_MAX && line_.size() < kHeadLimit;
                line_.clear();
                remaining_ = size;
                state_ = !readable ? State::bad : size == 0 ? State::last : State::data;
            }
        }
        return used;
    }

private:
    enum class State { size, data, dataEnd, last, done, bad };
    State state_ = State::size;
    uint64_t remaining_ = 0;
    std::string line_;
};

// The value of a header line "Name: value" when its name is `name` (any case).
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
        return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return std::string(value);
}

}  // namespace

// How far a request that is still arriving has been read: each byte is looked at once.
struct HttpService::Arrival {
    std::size_t scanned = 0;  // bytes of the request looked at
    bool requestLine = false;
    std::optional<std::size_t> headEnd;
    std::optional<std::string> length, encoding, expect;
    ChunkScanner chunks;
    bool arrived = false;

    // Whether the request at the start of `data` can be answered without waiting: its head
    // and its body when the head gives the body's length and it is not over `bodyLimit`. A
    // head or body too long to wait for counts as arrived: the library refuses it.
    bool check(std::string_view data, std::size_t bodyLimit) {
        if (arrived) return true;
        while (!headEnd) {
            const std::size_t end = data.find('\n', scanned);
            if (end == std::string_view::npos) return arrived = data.size() > kHeadLimit;
            const std::string_view line = data.substr(scanned, end + 1 - scanned);
            scanned = end + 1;
            if (!requestLine) {
                requestLine = true;
            } else if (line == "\r\n") {
                headEnd = scanned;
            } else if (line.size() >= 2 && line[line.size() - 2] == '\r') {  // the library skips others
                if (!length) length = headerValue(line, "Content-Length");
                if (!encoding) encoding = headerValue(line, "Transfer-Encoding");
                if (!expect) expect = headerValue(line, "Expect");
            }
        }
        // such a client waits for "100 Continue" before it sends the body
        if (expect == std::optional<std::string>("100-continue")) return arrived = true;
        if (encoding && strcasecmp(encoding->c_str(), "chunked") == 0) {
            scanned += chunks.feed(data.substr(scanned));
            return arrived = chunks.done() || chunks.bad() || data.size() - *headEnd > bodyLimit + kHeadLimit;
        }
        const uint64_t size = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
        return arrived = size > bodyLimit || data.size() - *headEnd >= size;
    }
};

struct HttpService::Connection {
    int fd = -1;                    // -1: the bytes were all given at once
    std::string input;              // what arrived; from `offset` on not yet consumed
    std::size_t offset = 0;
    uint64_t base = 0;              // bytes dropped before `input` (positions below count them)
    std::string* output = nullptr;  // where a connection without socket writes
    bool peerClosed = false;        // nothing more will arrive

    // The request being answered, as the library read it: where it began and its head
    // ended, how its body is framed and how much of a chunked body it has taken.
    uint64_t requestStart = 0;
    std::optional<uint64_t> headEnd;
    bool chunked = false;
    uint64_t bodyLength = 0;
    ChunkScanner bodyRead;
    bool closeAfter = false;  // close once its answer is written

    // While waiting for a request.
    Arrival arrival;
    Clock::time_point lastActivity = Clock::now();
    std::optional<Clock::time_point> deadline;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    uint64_t position() const { return base + offset; }
    std::size_t pending() const { return input.size() - offset; }
    std::string_view rest() const { return std::string_view(input).substr(offset); }

    enum class Fill { data, nothing, closed };
    // Reads what the socket has, waiting up to `timeoutMs` for it.
    Fill fill(int timeoutMs) {
        if (fd < 0 || peerClosed) return Fill::closed;
        if (timeoutMs > 0) {
            pollfd p{fd, POLLIN, 0};
            int ready;
            do ready = ::poll(&p, 1, timeoutMs);
            while (ready < 0 && errno == EINTR);
            if (ready == 0) return Fill::nothing;
        }
        const std::size_t had = input.size();
        input.resize(had + kReadChunk);
        ssize_t n;
        do n = ::recv(fd, input.data() + had, kReadChunk, 0);
        while (n < 0 && errno == EINTR);
        input.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
        if (n > 0) return Fill::data;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::nothing;
        peerClosed = true;
        return Fill::closed;
    }

    bool send(const char* data, std::size_t size) {
        if (fd < 0) {
            if (output) output->append(data, size);
            return output != nullptr;
        }
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                int ready;
                do ready = ::poll(&p, 1, kWriteTimeoutMs);
                while (ready < 0 && errno == EINTR);
                if (ready > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
            }
            return false;
        }
        return true;
    }

    // Empty lines before a request are ignored, as HTTP/1.1 asks of servers.
    void skipEmptyLines() {
        for (;;) {
            if (rest().substr(0, 2) == "\r\n")
                offset += 2;
            else if (rest().substr(0, 1) == "\n")
                offset += 1;
            else
                break;
        }
    }

    // Drops what has been consumed.
    void compact() {
        base += offset;
        input.erase(0, offset);
        offset = 0;
    }

    // Where the body of the request being answered ends; nothing when that is not known from
    // what has arrived (or the body cannot be read).
    std::optional<uint64_t> bodyEnd() const {
        if (!headEnd) return std::nullopt;
        if (!chunked) return *headEnd + bodyLength;
        if (bodyRead.done()) return position();
        ChunkScanner ahead = bodyRead;
        const std::size_t used = ahead.feed(rest());
        if (!ahead.done()) return std::nullopt;
        return position() + used;
    }
    // Whether the next request can be found: the body's end is known and has arrived.
    bool nextRequestFound() const {
        const std::optional<uint64_t> end = bodyEnd();
        return end && *end <= base + input.size();
    }
};

namespace {

thread_local HttpService::Connection* tlConnection = nullptr;

struct Serving {
    explicit Serving(HttpService::Connection& c) : previous(tlConnection) { tlConnection = &c; }
    ~Serving() { tlConnection = previous; }
    HttpService::Connection* previous;
};

bool pollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int ready;
    do ready = ::poll(&p, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & events);
}

void address(int fd, bool peer, std::string& ip, int& port) {
    if (fd < 0) return;
    sockaddr_storage a{};
    socklen_t n = sizeof(a);
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (rc != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), n, host, sizeof(host), service, sizeof(service),
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// Consumed bytes of a body are dropped beyond this, so that a long one costs no memory.
constexpr std::size_t kKeepConsumed = 256 * 1024;

// The library's view of one connection: the bytes that have arrived, then the socket.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(HttpService::Connection& c) : c_(c) {}
    bool is_readable() const override {
        return c_.pending() > 0 || (c_.fd >= 0 && pollFor(c_.fd, POLLIN, kReadTimeoutMs));
    }
    bool is_writable() const override { return c_.fd < 0 || pollFor(c_.fd, POLLOUT, kWriteTimeoutMs); }
    ssize_t read(char* ptr, size_t size) override {
        // a head that does not end is cut off here: the library refuses it
        if (!c_.headEnd && c_.position() - c_.requestStart > kHeadLimit) return 0;
        if (c_.headEnd && c_.offset > kKeepConsumed) c_.compact();
        if (c_.pending() == 0) {
            switch (c_.fill(kReadTimeoutMs)) {
                case HttpService::Connection::Fill::data: break;
                case HttpService::Connection::Fill::nothing: return -1;  // timed out
                case HttpService::Connection::Fill::closed: return 0;
            }
        }
        const std::size_t n = std::min(size, c_.pending());
        std::memcpy(ptr, c_.input.data() + c_.offset, n);
        if (c_.headEnd && c_.chunked) c_.bodyRead.feed(std::string_view(ptr, n));
        c_.offset += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override { return c_.send(ptr, size) ? ssize_t(size) : -1; }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(c_.fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(c_.fd, false, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    HttpService::Connection& c_;
};

// Runs the accepted connections' jobs on the accepting thread: they only hand the
// connection to the waiting room.
class AcceptQueue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

// ---- the waiting room

class HttpService::WaitingRoom {
public:
    WaitingRoom(HttpService& owner, std::size_t maxWorkers) : owner_(owner), workers_(maxWorkers) {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        rlimit files{};
        limit_ = 512;
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            limit_ = std::max<std::size_t>(64, std::size_t(files.rlim_cur) / 2);
        thread_ = std::thread([this] { run(); });
    }
    ~WaitingRoom() {
        shutdown();
        if (wake_ >= 0) ::close(wake_);
    }

    void admit(std::shared_ptr<Connection> c) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // closes it
            arriving_.push_back(std::move(c));
        }
        wake();
    }

    // Closes the waiting connections and lets the requests in progress end.
    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && !thread_.joinable()) return;
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        workers_.shutdown();
    }

private:
    void wake() {
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
    }

    void dispatch(std::shared_ptr<Connection> c) {
        workers_.enqueue([this, c] {
            if (owner_.answer(*c) == Outcome::waiting) admit(c);
        });
    }

    // Takes what arrived, up to `cap` bytes waiting; a request that begins has a deadline.
    static void receive(Connection& c, std::size_t cap) {
        while (c.pending() < cap && c.fill(0) == Connection::Fill::data) {
        }
        if (c.arrival.scanned == 0) c.skipEmptyLines();
        c.lastActivity = Clock::now();
        if (c.pending() > 0 && !c.deadline) c.deadline = c.lastActivity + kRequestTimeout;
    }

    void run() {
        std::vector<std::shared_ptr<Connection>> waiting;
        std::vector<pollfd> fds;
        const std::size_t cap = owner_.server_.bodyLimit() + 2 * kHeadLimit;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                for (auto& c : arriving_) {
                    c->lastActivity = Clock::now();
                    c->deadline.reset();
                    if (c->pending() > 0) c->deadline = c->lastActivity + kRequestTimeout;
                    waiting.push_back(std::move(c));
                }
                arriving_.clear();
            }
            // too many: the ones quiet for longest go, idle ones first
            while (waiting.size() > limit_) {
                auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                    if (a->deadline.has_value() != b->deadline.has_value()) return !a->deadline.has_value();
                    return a->lastActivity < b->lastActivity;
                });
                waiting.erase(oldest);
            }

            fds.assign(1, pollfd{wake_, POLLIN, 0});
            std::optional<Clock::time_point> next;
            for (const auto& c : waiting) {
                fds.push_back(pollfd{c->fd, short(POLLIN | POLLRDHUP), 0});
                if (c->deadline && (!next || *c->deadline < *next)) next = c->deadline;
            }
            int timeout = -1;
            if (next)
                timeout = int(std::clamp<int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1, 0,
                    60000));
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR) break;
            if (fds[0].revents) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof(count));
            }
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                std::shared_ptr<Connection>& c = waiting[i];
                if (fds[i + 1].revents) receive(*c, cap);
                if (c->pending() > 0 && c->arrival.check(c->rest(), owner_.server_.bodyLimit())) {
                    dispatch(std::move(c));
                } else if (c->peerClosed || (c->deadline && *c->deadline <= now)) {
                    c.reset();  // gone, or too slow
                }
            }
            std::erase(waiting, nullptr);
        }
        // closes every waiting connection
    }

    HttpService& owner_;
    GrowingThreadPool workers_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> arriving_;
    bool stopping_ = false;
    int wake_ = -1;
    std::size_t limit_ = 512;
    std::thread thread_;
};

// ---- server

HttpService::HttpService(std::size_t maxWorkers) : server_(*this), maxWorkers_(maxWorkers) {
    server_.new_task_queue = [] { return new AcceptQueue; };
    // events are small writes that must go out at once
    server_.set_tcp_nodelay(true);
    // address reuse, but no second listener on the same port
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        for (const Route& route : routes_)
            if (route.method == request.method && route.path == request.path)
                return httplib::Server::HandlerResponse::Unhandled;
        response.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    });
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.headers.clear();
        response.body.clear();
    });
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("Date", httpDate());
        // The library gives a body without a type "text/plain"; no answer of ours has that type.
        if (response.get_header_value("Content-Type") == "text/plain") response.headers.erase("Content-Type");
        // The library's keep-alive limits are not the ones connections are kept by.
        response.headers.erase("Keep-Alive");

        // A head the library could not read, or a body left unread that has not all arrived:
        // where the next request would begin is unknown, so the connection closes.
        bool closing = false;
        if (HttpService::Connection* c = tlConnection) {
            if (!c->nextRequestFound()) c->closeAfter = true;
            closing = c->closeAfter;
        }
        const auto [first, last] = response.headers.equal_range("Connection");
        for (auto it = first; it != last; ++it) closing |= it->second == "close";
        // a handler's "Connection: keep-alive" must not contradict closing after this answer
        if (closing) {
            response.headers.erase("Connection");
            response.set_header("Connection", "close");
        }
    });
}

HttpService::~HttpService() {
    stop();
    if (waiting_) waiting_->shutdown();
}

void HttpService::allowOnly(std::vector<Route> routes) { routes_ = std::move(routes); }

namespace {

std::string systemMessage(int error) { return std::system_category().message(error); }

}  // namespace

std::optional<std::string> HttpService::bind(const std::string& host, int64_t port) {
    if (port < 1 || port > 65535)
        return "The port " + std::to_string(port) + " is outside the range 1 to 65535.";
    const std::string where = host + ":" + std::to_string(port);

    // The library only says whether binding worked; a trial bind gives the system's reason.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return "The address \"" + host + "\" cannot be used: " + gai_strerror(rc);
    int lastError = 0;
    bool bindable = false;
    for (addrinfo* a = found; a && !bindable; a = a->ai_next) {
        const int sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sock < 0) {
            lastError = errno;
            continue;
        }
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (::bind(sock, a->ai_addr, a->ai_addrlen) == 0)
            bindable = true;
        else
            lastError = errno;
        ::close(sock);
    }
    freeaddrinfo(found);
    if (!bindable) return "Could not listen on " + where + ": " + systemMessage(lastError);

    std::lock_guard lock(mutex_);
    if (stopRequested_) return std::string("The server was stopped.");
    errno = 0;
    if (!server_.bind_to_port(host, int(port))) {
        const int error = errno;
        return "Could not listen on " + where + ": " +
               (error ? systemMessage(error) : std::string("the address was refused"));
    }
    // the library listens with a short backlog
    ::listen(server_.socket(), 256);
    return std::nullopt;
}

std::optional<std::string> HttpService::serve() {
    if (stopRequested()) return std::nullopt;
    waiting_ = std::make_unique<WaitingRoom>(*this, maxWorkers_);
    const bool ok = server_.listen_after_bind();
    waiting_->shutdown();
    if (stopRequested()) return std::nullopt;
    (void)ok;
    return std::string("The server stopped accepting connections.");
}

void HttpService::stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    const socket_t sock = server_.takeSocket();
    if (sock != INVALID_SOCKET) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
}

bool HttpService::stopRequested() const {
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

bool HttpService::Server::process_and_close_socket(socket_t sock) {
    owner_.accepted(sock);
    return true;
}

void HttpService::accepted(int sock) {
    auto c = std::make_shared<Connection>();
    c->fd = sock;
    if (stopRequested() || !waiting_) return;  // closes it
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags >= 0) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    waiting_->admit(std::move(c));
}

HttpService::Outcome HttpService::answer(Connection& c) {
    Serving serving(c);
    ConnectionStream stream(c);
    for (;;) {
        c.skipEmptyLines();
        if (c.pending() == 0 && (c.fd < 0 || c.peerClosed)) return Outcome::closed;
        c.requestStart = c.position();
        c.headEnd.reset();
        c.chunked = false;
        c.bodyLength = 0;
        c.bodyRead = {};
        c.closeAfter = false;
        bool closed = false;
        const bool ok = server_.answerOne(stream, stopRequested(), closed, [&c](httplib::Request& request) {
            // the library reads the head a byte at a time: it ends here
            c.headEnd = c.position();
            c.chunked = strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
            // without a length or chunks a request has no body
            if (!c.chunked && !request.has_header("Content-Length")) request.set_header("Content-Length", "0");
            if (!c.chunked) c.bodyLength = request.get_header_value<uint64_t>("Content-Length");
        });
        if (!ok || closed || c.closeAfter || stopRequested() || !c.nextRequestFound()) return Outcome::closed;
        // what the handler left of the body is skipped
        c.offset = std::size_t(std::max(*c.bodyEnd(), c.position()) - c.base);
        c.compact();
        c.skipEmptyLines();
        c.arrival = {};
        if (c.pending() > 0 && (c.fd < 0 || c.arrival.check(c.rest(), server_.bodyLimit()))) continue;
        if (c.fd < 0 || c.peerClosed) return Outcome::closed;
        return Outcome::waiting;
    }
}

std::string HttpService::serveBytes(std::string_view input) {
    std::string output;
    Connection c;
    c.input.assign(input);
    c.output = &output;
    c.peerClosed = true;
    answer(c);
    return output;
}

bool HttpService::clientGone() {
    Connection* c = tlConnection;
    if (!c || c->fd < 0 || c->pending() > 0) return false;
    pollfd p{c->fd, short(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    char byte;
    const ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // more requests on their way say nothing yet; the end of the input says it has gone
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string HttpService::httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = ::time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7], t.tm_mday,
                  months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

}  // namespace quorlan::services
