#include "http/connections.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/limits.h"
#include "platform/logging.h"

namespace fitloom::http {

namespace {

using Clock = std::chrono::steady_clock;

auto& log() {
    static auto logger = logging::get("http.connections");
    return logger;
}

constexpr std::size_t kReadChunk = std::size_t{16} << 10;
constexpr int kWaitSliceMs = 250;
constexpr std::chrono::seconds kWarningInterval{10};

// One warning of a kind per interval, so a flood of connections does not
// flood the log.
bool warning_due(std::atomic<Clock::rep>& last) {
    const auto now = Clock::now().time_since_epoch().count();
    auto previous = last.load();
    const auto gap = std::chrono::duration_cast<Clock::duration>(kWarningInterval).count();
    return now - previous >= gap && last.compare_exchange_strong(previous, now);
}

std::atomic<Clock::rep> last_thread_warning{0};
std::atomic<Clock::rep> last_cap_warning{0};

// Set on the accepting thread while it closes a connection whose thread
// could not be started.
thread_local bool refuse_connection = false;

int poll_one(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeout_ms);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

std::size_t descriptor_room() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limits::kMaxOpenConnections;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return limits::kMaxOpenConnections;
    auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft > limits::kReservedDescriptors * 2 ? soft - limits::kReservedDescriptors : soft / 2;
}

}  // namespace

// The stream of one connection, kept across its requests: bytes read past
// the end of one request (a pipelined request) stay for the next one.
class BufferedStream : public httplib::Stream {
  public:
    BufferedStream(int fd, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    bool has_buffered() const { return pos_ < buffer_.size(); }
    void start_request() {
        deadline_ = Clock::now() + std::chrono::seconds(limits::kRequestArrivalSeconds);
        deadline_passed_ = false;
    }
    bool deadline_passed() const { return deadline_passed_; }

    bool is_readable() const override {
        return has_buffered() || poll_one(fd_, POLLIN, wait_ms()) > 0;
    }
    bool is_writable() const override {
        return poll_one(fd_, POLLOUT, static_cast<int>(write_timeout_.count())) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!has_buffered()) {
            buffer_.resize(kReadChunk);
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) {
                buffer_.clear();
                pos_ = 0;
                return n;
            }
            buffer_.resize(static_cast<std::size_t>(n));
            pos_ = 0;
        }
        std::size_t n = std::min(size, buffer_.size() - pos_);
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    // Fills `into` with the next `size` bytes: what is buffered, then straight
    // from the socket into place, within the request's deadline.
    bool read_exact(char* into, std::size_t size) {
        std::size_t have = std::min(size, buffer_.size() - pos_);
        std::memcpy(into, buffer_.data() + pos_, have);
        pos_ += have;
        while (have < size) {
            const ssize_t n = receive(into + have, size - have);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return true;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    // Up to `size` bytes from the socket: what has arrived is taken without
    // waiting; an empty socket is polled, up to the time left. -1 when nothing
    // came in time (noting a passed deadline), 0 when the peer has closed.
    ssize_t receive(char* into, std::size_t size) {
        auto recv_now = [&](int flags) {
            ssize_t n;
            do {
                n = ::recv(fd_, into, size, flags);
            } while (n < 0 && errno == EINTR);
            return n;
        };
        const ssize_t n = recv_now(MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        const int wait = wait_ms();
        if (wait <= 0 || poll_one(fd_, POLLIN, wait) <= 0) {
            if (Clock::now() >= deadline_) deadline_passed_ = true;
            return -1;
        }
        return recv_now(0);
    }

    // The read time-out, shortened to what is left of the request's deadline.
    int wait_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return static_cast<int>(std::max<long long>(0, std::min(left, read_timeout_).count()));
    }

    template <class Call>
    void address_of(Call call, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (call(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int fd_;
    std::chrono::milliseconds read_timeout_, write_timeout_;
    std::string buffer_;
    std::size_t pos_ = 0;
    Clock::time_point deadline_ = Clock::now();
    bool deadline_passed_ = false;
};

struct Transport::Connection {
    int fd;
    BufferedStream* stream = nullptr;
    bool idle = false;     // waiting for the next request of a kept-alive connection
    bool evicted = false;  // told to close to make room
    bool close_after = false;
    Clock::time_point idle_since{};
    std::string body_buffer;  // kept from an earlier upload (keep_body_buffer)
};

namespace {
thread_local Transport::Connection* current = nullptr;
}  // namespace

void ThreadPerConnection::enqueue(std::function<void()> fn) {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    {
        std::lock_guard lock(mutex_);
        ++active_;
    }
    try {
        std::thread([this, task] {
            (*task)();
            // Before the count drops: shutdown() must not return while it runs.
            if (last_closed_ && is_last()) last_closed_();
            std::lock_guard lock(mutex_);
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(mutex_);
            if (--active_ == 0) idle_.notify_all();
        }
        if (warning_due(last_thread_warning))
            log()->warn("Cannot start a thread for a new connection ({}): connection closed",
                        e.what());
        refuse_connection = true;
        (*task)();  // closes the socket at once
        refuse_connection = false;
    }
}

bool ThreadPerConnection::is_last() {
    std::lock_guard lock(mutex_);
    return active_ == 1;
}

void ThreadPerConnection::shutdown() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
}

Transport::Transport() : cap_(std::min(limits::kMaxOpenConnections, descriptor_room())) {}

void Transport::close_after_answer(const httplib::Request& req) {
    if (current) current->close_after = true;
    // The transport writes "Connection: close" for a request that asks for it.
    auto& own = const_cast<httplib::Request&>(req);
    own.headers.erase("Connection");
    own.set_header("Connection", "close");
}

namespace {

// Large bodies get their memory in one step: a fresh buffer of 4.4 MB
// otherwise takes over a thousand page faults as it fills, about 5 ms here,
// against 2 ms for asking the kernel for all of its pages at once. Their
// buffers are also the ones kept for a connection's next body.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

void prefault(std::string& buffer, std::size_t length) {
    buffer.reserve(length);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    char* const start = buffer.data();
    // The whole pages inside the buffer.
    const std::uintptr_t into_page = reinterpret_cast<std::uintptr_t>(start) % page;
    char* const first = start + (into_page == 0 ? 0 : page - into_page);
    char* const last = start + length - reinterpret_cast<std::uintptr_t>(start + length) % page;
    // A kernel without it says EINVAL; the pages then come as they are written.
    if (last > first) ::madvise(first, static_cast<std::size_t>(last - first), MADV_POPULATE_WRITE);
}

}  // namespace

bool Transport::read_body(std::string& body, std::size_t length) {
    if (!current || !current->stream) return false;
    if (current->body_buffer.capacity() >= length) {
        body.swap(current->body_buffer);  // `body` is still empty
    } else if (length >= kLargeBody) {
        prefault(body, length);
    }
    body.resize(length);
    if (current->stream->read_exact(body.data(), length)) return true;
    body.clear();
    return false;
}

void Transport::keep_body_buffer(httplib::Request& req) {
    if (!current || current->close_after) return;
    std::string* largest = nullptr;
    for (auto& [name, file] : req.files) {
        if (!largest || file.content.capacity() > largest->capacity()) largest = &file.content;
    }
    if (!largest || largest->capacity() < kLargeBody ||
        largest->capacity() <= current->body_buffer.capacity())
        return;
    largest->clear();
    current->body_buffer.swap(*largest);
}

bool Transport::arrival_deadline_passed() {
    return current && current->stream && current->stream->deadline_passed();
}

bool Transport::admit(Connection& conn) {
    std::lock_guard lock(mutex_);
    if (counted_ >= cap_) {
        Connection* oldest = nullptr;
        for (Connection* c : open_) {
            if (c->idle && !c->evicted && (!oldest || c->idle_since < oldest->idle_since))
                oldest = c;
        }
        if (!oldest) {
            if (warning_due(last_cap_warning))
                log()->warn("{} connections are open and busy: a new connection was closed",
                            counted_);
            return false;
        }
        oldest->evicted = true;
        --counted_;
        ::shutdown(oldest->fd, SHUT_RDWR);  // wakes its thread, which closes it
    }
    open_.push_back(&conn);
    ++counted_;
    return true;
}

void Transport::leave(Connection& conn) {
    std::lock_guard lock(mutex_);
    open_.remove(&conn);
    if (!conn.evicted) --counted_;
}

// Waits for the first byte of the next request; false when the connection
// should close (idle too long, closed by the peer, evicted, server stopping).
bool Transport::wait_for_request(Connection& conn, BufferedStream& stream) {
    if (stream.has_buffered()) return true;
    {
        std::lock_guard lock(mutex_);
        if (conn.evicted) return false;
        conn.idle = true;
        conn.idle_since = Clock::now();
    }
    const auto until = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    bool ready = false;
    while (svr_sock_ != INVALID_SOCKET && Clock::now() < until) {
        int rc = poll_one(conn.fd, POLLIN, kWaitSliceMs);
        if (rc != 0) {
            ready = rc > 0;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    conn.idle = false;
    return ready && !conn.evicted;
}

bool Transport::process_and_close_socket(socket_t sock) {
    Connection conn{sock};
    bool ret = false;
    if (!refuse_connection && admit(conn)) {
        auto to_ms = [](time_t sec, time_t usec) {
            return std::chrono::milliseconds(sec * 1000 + usec / 1000);
        };
        BufferedStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                              to_ms(write_timeout_sec_, write_timeout_usec_));
        conn.stream = &stream;
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!wait_for_request(conn, stream)) break;
            stream.start_request();
            bool closed = false;
            conn.close_after = false;
            current = &conn;
            ret =
                process_request(stream, left == 1 || svr_sock_ == INVALID_SOCKET, closed, nullptr);
            current = nullptr;
            if (stream.deadline_passed()) {
                std::string ip;
                int port = 0;
                stream.get_remote_ip_and_port(ip, port);
                log()->warn(
                    "Closing the connection from {}:{}: its request did not arrive "
                    "within {} s",
                    ip, port, limits::kRequestArrivalSeconds);
            }
            if (!ret || closed || conn.close_after || stream.deadline_passed()) break;
        }
        leave(conn);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace fitloom::http
