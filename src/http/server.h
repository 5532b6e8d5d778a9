// The HTTP application frame over cpp-httplib: our router, the cross-origin
// policy, the checks that keep other web pages out, the error envelopes, the
// body limit and a thread for every connection.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "db/database.h"
#include "http/app_config.h"
#include "http/idle_trim.h"
#include "http/reply.h"
#include "http/router.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fitloom::http {

class Server {
  public:
    explicit Server(AppConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Router& router() { return router_; }
    const AppConfig& config() const { return config_; }
    db::Database& database() { return database_; }

    // Serves on 127.0.0.1:port until stop(); port 0 lets the system choose.
    // Throws std::runtime_error when the port cannot be bound.
    void listen(int port);
    void stop();
    // The port actually bound (after listen has bound it), else 0.
    int bound_port() const { return bound_port_.load(); }

    // Runs one request through the frame (checks, routing, envelopes).
    void handle(const httplib::Request& req, httplib::Response& res);

  private:
    Reply dispatch(const httplib::Request& req);
    Reply options_reply(const httplib::Request& req);
    bool read_multipart_body(httplib::Request& req, httplib::Response& res);
    std::optional<std::string> lost_storage() const;
    void write(const httplib::Request& req, Reply reply, httplib::Response& res);
    void add_cors_headers(const httplib::Request& req, httplib::Response& res) const;

    AppConfig config_;
    Router router_;
    db::Database database_;
    IdleTrim idle_trim_;  // gives back what busy spells grew
    std::unique_ptr<httplib::Server> transport_;
    std::atomic<int> bound_port_{0};
};

// True for a Host header naming 127.0.0.1, localhost or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace fitloom::http
