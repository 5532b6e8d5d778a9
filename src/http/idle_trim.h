// Gives memory back when the server falls idle. The server has no timer of
// its own, so the moments come from the requests and connections themselves:
//
// - an answer has been sent while no request is in flight, and a second has
//   passed since the last trim of any kind: this keeps a server that is used
//   now and then (a window that polls a task, a user paging through the
//   gallery) small, and no client waits for the trim;
// - the last open connection closes (the client closed it, or it sat idle
//   until the keep-alive time-out), and a second has passed since the last
//   trim at such a moment. A busy spell always ends this way, so what it grew
//   is given back even when a trim ran just before its last request.
//
// At most one trim runs at a time; a moment that comes while one runs is
// passed over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace fitloom::http {

class IdleTrim {
  public:
    using Clock = std::chrono::steady_clock;

    // The shortest time between two trims of each kind.
    static constexpr Clock::duration kMinInterval = std::chrono::seconds(1);

    explicit IdleTrim(std::function<void()> trim,
                      std::function<Clock::time_point()> clock = &Clock::now);
    IdleTrim(const IdleTrim&) = delete;
    IdleTrim& operator=(const IdleTrim&) = delete;

    // Counts one request in flight for its lifetime (while it is handled;
    // sending its answer comes after).
    class Request {
      public:
        explicit Request(IdleTrim& owner);
        ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

      private:
        IdleTrim& owner_;
    };

    // An answer has gone out to its client.
    void answer_sent();
    // The last open connection has closed.
    void connections_closed();

    std::uint64_t trim_count() const { return trims_.load(); }

  private:
    enum class Moment { answer_sent, connections_closed };
    void fell_idle(Moment moment);

    const std::function<void()> trim_;
    const std::function<Clock::time_point()> clock_;
    std::atomic<int> in_flight_{0};
    std::atomic<std::uint64_t> trims_{0};

    std::mutex mutex_;
    bool trimming_ = false;
    bool trimmed_before_ = false;
    bool closed_trim_before_ = false;
    Clock::time_point last_trim_{};
    Clock::time_point last_closed_trim_{};
};

}  // namespace fitloom::http
