// The transport's connections: a thread for each, one buffered stream for all
// the requests of a kept-alive connection (so pipelined requests are answered
// in order), a cap on open connections that closes the longest idle one
// first, a deadline for a request to arrive, and a connection closed (never
// the process ended) when its thread cannot be started.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace fitloom::http {

// Every connection gets a thread of its own, so requests that wait on a slow
// outside service never hold up others. A thread that cannot be started
// closes its connection.
// `last_closed` runs on the thread of a connection that ends while no other
// is open (the idle trim).
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    explicit ThreadPerConnection(std::function<void()> last_closed = {})
        : last_closed_(std::move(last_closed)) {}
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

  private:
    bool is_last();

    std::function<void()> last_closed_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t active_ = 0;
};

class BufferedStream;

class Transport : public httplib::Server {
  public:
    struct Connection;

    // The cap on open connections, from limits::kMaxOpenConnections and the
    // descriptor limit (whose soft value is raised to the hard one first).
    Transport();
    std::size_t connection_cap() const { return cap_; }

    // Called from the frame's handlers on the connection's thread: the answer
    // being written is the connection's last (it carries "Connection: close").
    static void close_after_answer(const httplib::Request& req);
    // Reads the `length` bytes of the body of the request whose head was
    // just read on this thread into `body`, in one buffer, straight from the
    // connection. False when they did not all arrive (the connection closed,
    // or the request ran out of time); the connection must then close.
    static bool read_body(std::string& body, std::size_t length);
    // Keeps the buffer of the largest part of the request answered on this
    // thread (a picture upload's) for the next body that read_body reads on
    // the same connection, which then fills memory it already has instead of
    // taking fresh pages from the system for every upload. Small buffers are
    // not kept; the kept one goes when the connection closes.
    static void keep_body_buffer(httplib::Request& req);
    // True when the request being read on this thread ran out of time.
    static bool arrival_deadline_passed();

  private:
    bool process_and_close_socket(socket_t sock) override;
    bool admit(Connection& conn);
    void leave(Connection& conn);
    bool wait_for_request(Connection& conn, BufferedStream& stream);

    std::size_t cap_;
    std::mutex mutex_;
    std::list<Connection*> open_;
    std::size_t counted_ = 0;  // open connections not yet told to close
};

}  // namespace fitloom::http
