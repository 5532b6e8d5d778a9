// Gives memory back when the server falls idle. The server has no timer of
// its own, so the moments come from the requests and connections themselves:
//
// - the last open connection closes (the client closed it, or it sat idle
//   until the keep-alive time-out), and a second has passed since the last
//   trim at such a moment. Every busy spell ends this way, so what it grew is
//   given back even when a trim of the other kind ran just before its end;
// - an answer has gone out while no request is in flight, and five seconds
//   have passed since the last trim of any kind: this keeps a server small
//   whose connections never all close (a window that polls a task every few
//   seconds on one kept-alive connection).
//
// At most one trim runs at a time. When the last connection closes while one
// runs, and that moment is due, the running trim goes once more when done.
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

    // The shortest time between two trims when the last connection closes.
    static constexpr Clock::duration kAfterConnections = std::chrono::seconds(1);
    // The shortest time since the last trim when an answer goes out.
    static constexpr Clock::duration kAfterAnswers = std::chrono::seconds(5);

    explicit IdleTrim(std::function<void()> trim,
                      std::function<Clock::time_point()> clock = &Clock::now);
    IdleTrim(const IdleTrim&) = delete;
    IdleTrim& operator=(const IdleTrim&) = delete;

    // Counts one request in flight while it is handled (its answer goes out
    // afterwards).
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
    bool due(Moment moment, Clock::time_point now) const;
    void mark(Moment moment, Clock::time_point now);

    const std::function<void()> trim_;
    const std::function<Clock::time_point()> clock_;
    std::atomic<int> in_flight_{0};
    std::atomic<std::uint64_t> trims_{0};

    std::mutex mutex_;
    bool trimming_ = false;
    bool again_ = false;  // the last connection closed while a trim ran
    bool trimmed_before_ = false;
    bool closed_trim_before_ = false;
    Clock::time_point last_trim_{};
    Clock::time_point last_closed_trim_{};
};

}  // namespace fitloom::http
