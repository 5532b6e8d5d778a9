#include "http/server.h"

#include <httplib.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "http/connections.h"
#include "http/multipart.h"
#include "http/request.h"
#include "net/fetch_guard.h"
#include "platform/logging.h"
#include "text/strings.h"

namespace fitloom::http {
namespace {

auto& log() {
    static auto logger = logging::get("main");
    return logger;
}

// Requests served on one keep-alive connection before the transport closes it.
constexpr std::size_t kKeepAliveMaxRequests = 1000;

constexpr int kListenBacklog = 512;

bool is_safe_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// Every unhandled failure is logged here. Its text may quote what a client
// sent, so its control characters are written out: a newline in it would
// otherwise start a log line of the client's own making.
Reply internal_error(const std::string& what) {
    log()->error("Unhandled exception: {}", text::escape_controls(what));
    return failure(500, "Internal server error");
}

// True when the request's Content-Length headers, if any, name one length:
// each value digits only (or a list of those, separated by commas), all the
// same number. The transport reads the number at the start of the first
// header only, so with any other the rest of the body would be read as the
// next request of the connection.
bool has_one_length(const httplib::Request& req) {
    std::string_view length;
    auto [begin, end] = req.headers.equal_range("Content-Length");
    for (auto it = begin; it != end; ++it) {
        std::string_view values = it->second;
        for (;;) {
            auto comma = values.find(',');
            std::string_view value = text::trim(values.substr(0, comma));
            if (!text::all_digits(value)) return false;
            while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
            if (length.empty()) length = value;
            if (value != length) return false;
            if (comma == std::string_view::npos) break;
            values.remove_prefix(comma + 1);
        }
    }
    return true;
}

std::string transport_refusal(int status, const httplib::Request& req) {
    switch (status) {
        case 400:
            return "400 Bad Request: the request could not be read (" + req.method + ")";
        case 414:
            return "414 URI Too Long";
        default:
            return std::to_string(status) + " refused by the HTTP transport";
    }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(0, close + 1);
    } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
        auto port = name.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        name = name.substr(0, colon);
    }
    std::string n = text::ascii_lower(name);
    return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

Server::Server(AppConfig config)
    : config_(std::move(config)), database_(config_.database_path), idle_trim_([this] {
          auto start = std::chrono::steady_clock::now();
          database_.release_idle_memory();
          // What the threads freed stays in glibc's arenas until it is trimmed.
          malloc_trim(0);
          log()->debug(
              "Idle memory given back in {:.2f} ms",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
      }) {}

Server::~Server() {
    stop();
}

void Server::handle(const httplib::Request& req, httplib::Response& res) {
    IdleTrim::Request in_flight(idle_trim_);
    // The transport owns the request object; filling in its parts is safe.
    if (!multipart::parse_deferred(const_cast<httplib::Request&>(req))) {
        write(req, internal_error(transport_refusal(400, req)), res);
        return;
    }
    Reply reply;
    try {
        reply = dispatch(req);
    } catch (const std::exception& e) {
        reply = internal_error(e.what());
    } catch (...) {
        reply = internal_error("unknown failure");
    }
    write(req, std::move(reply), res);
    Transport::keep_body_buffer(const_cast<httplib::Request&>(req));
}

Reply Server::dispatch(const httplib::Request& req) {
    // Only pages of our own origin may reach the API: a page of another site
    // that rebinds its name to 127.0.0.1 still sends its own Host, and a
    // cross-site form post still sends its Origin.
    if (req.has_header("Host") && !is_loopback_host(req.get_header_value("Host")))
        return failure(403, "Forbidden");
    if (!is_safe_method(req.method) && req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin");
        bool own = req.has_header("Host") && origin == "http://" + req.get_header_value("Host");
        if (!own && !config_.cors.allows(origin)) return failure(403, "Forbidden");
    }
    if (req.method == "OPTIONS") return options_reply(req);
    if (!is_safe_method(req.method)) {
        if (auto lost = lost_storage()) {
            log()->error("Refusing a write: {}", *lost);
            return failure(500, "Internal server error");
        }
    }

    auto match = router_.match(req.method, req.path);
    switch (match.outcome) {
        case Router::Outcome::matched: {
            Request request(req, std::move(match.params), config_, database_);
            Reply reply = (*match.handler)(request);
            request.shutdown_session();
            return reply;
        }
        case Router::Outcome::method_not_allowed:
            return failure(405, "Method not allowed");
        case Router::Outcome::not_found:
            break;
    }
    return failure(404, "Not found");
}

// The database file and the uploads folder that the studio opened must still
// be there: a write into a removed file would be answered and then lost.
std::optional<std::string> Server::lost_storage() const {
    std::error_code ec;
    if (!std::filesystem::exists(config_.database_path, ec))
        return "the database file " + config_.database_path + " no longer exists";
    if (!std::filesystem::is_directory(config_.upload_folder, ec))
        return "the uploads folder " + config_.upload_folder.string() + " no longer exists";
    return std::nullopt;
}

Reply Server::options_reply(const httplib::Request& req) {
    auto methods = router_.allowed_methods(req.path);
    Reply reply;
    reply.status = 200;
    reply.empty_body = true;
    std::string allow = join(methods, ", ");
    reply.headers.emplace_back("Allow", allow);
    if (req.has_header("Origin") && req.has_header("Access-Control-Request-Method") &&
        config_.cors.allows(req.get_header_value("Origin"))) {
        reply.headers.emplace_back("Access-Control-Allow-Methods", allow);
        if (req.has_header("Access-Control-Request-Headers"))
            reply.headers.emplace_back("Access-Control-Allow-Headers",
                                       req.get_header_value("Access-Control-Request-Headers"));
        reply.headers.emplace_back("Access-Control-Max-Age", "600");
    }
    return reply;
}

void Server::add_cors_headers(const httplib::Request& req, httplib::Response& res) const {
    if (config_.cors.mode == CorsPolicy::Mode::none || !req.has_header("Origin")) return;
    std::string origin = req.get_header_value("Origin");
    if (!config_.cors.allows(origin)) return;
    if (config_.cors.mode == CorsPolicy::Mode::any) {
        res.set_header("Access-Control-Allow-Origin", "*");
    } else {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
    }
}

void Server::write(const httplib::Request& req, Reply reply, httplib::Response& res) {
    // Every answer goes out whole, whatever Range the request asks for (a
    // server may ignore it). The transport would cut the body to the ranges
    // but keep our status, checking them against nothing: a 200 with a part
    // of a picture, which a cache then keeps as the whole immutable picture.
    // The transport owns the request object; clearing its ranges is safe.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("Accept-Ranges", "none");
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    add_cors_headers(req, res);
    if (reply.file) {
        auto file = std::make_shared<std::ifstream>(*reply.file, std::ios::binary);
        std::error_code ec;
        auto size = std::filesystem::file_size(*reply.file, ec);
        if (!*file || ec) {
            write(req, internal_error("cannot read " + reply.file->filename().string()), res);
            return;
        }
        res.set_content_provider(
            static_cast<std::size_t>(size), reply.content_type,
            [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[65536];
                file->seekg(static_cast<std::streamoff>(offset));
                std::size_t n = std::min(length, sizeof buffer);
                file->read(buffer, static_cast<std::streamsize>(n));
                auto got = file->gcount();
                if (got <= 0) return false;
                return sink.write(buffer, static_cast<std::size_t>(got));
            });
        return;
    }
    if (reply.empty_body) {
        res.set_header("Content-Length", "0");
        return;
    }
    // A body of known length goes out as it is: the transport would otherwise
    // compress JSON for clients that accept it, at brotli's slowest setting
    // (a 150 kB gallery page took 160 ms instead of 3), which buys nothing on
    // the loopback interface.
    auto text = json_text(reply);
    res.set_content_provider(
        text->size(), "application/json",
        [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(text->data() + offset, length);
        });
}

// A multipart body within the limit is read here, into the request's body
// in one piece, straight from the connection: read by the transport, it went
// through two more copies in 4 kB steps. The transport then finds a request
// without a body. Other lengths are left to the transport, which refuses
// them as before. True when the request was answered here (a body that
// did not all arrive).
bool Server::read_multipart_body(httplib::Request& req, httplib::Response& res) {
    const auto announced = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    auto [end, error] =
        std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (error != std::errc{} || end != announced.data() + announced.size() || length == 0 ||
        length > config_.max_content_length)
        return false;
    if (!Transport::read_body(req.body, static_cast<std::size_t>(length))) {
        // What is left of the body cannot be told from the next request.
        Transport::close_after_answer(req);
        if (Transport::arrival_deadline_passed())
            write(req, failure(500, "Internal server error"), res);
        else
            write(req, internal_error(transport_refusal(400, req)), res);
        return true;
    }
    req.headers.erase("Content-Length");
    req.set_header("Content-Length", "0");
    return false;
}

void Server::listen(int port) {
    auto transport = std::make_unique<Transport>();
    log()->debug("At most {} connections are kept open", transport->connection_cap());
    transport_ = std::move(transport);
    auto& svr = *transport_;
    svr.new_task_queue = [this] {
        return new ThreadPerConnection([this] { idle_trim_.connections_closed(); });
    };
    // Answers go out as a head and a body write: without TCP_NODELAY the body
    // waits for the client's delayed acknowledgement, about 40 ms per request.
    svr.set_tcp_nodelay(true);
    // The transport closes a keep-alive connection after 5 requests by
    // default; every reconnection then costs a new thread.
    svr.set_keep_alive_max_count(kKeepAliveMaxRequests);
    svr.set_payload_max_length(config_.max_content_length);
    // The transport calls its logger once an answer has been written.
    svr.set_logger(
        [this](const httplib::Request&, const httplib::Response&) { idle_trim_.answer_sent(); });

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    svr.Options(".*", handler);

    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        bool chunked =
            text::ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") !=
            std::string::npos;
        // Request bodies sent in chunks would slip past the length limit: the
        // client is asked for a length instead. The body is left unread, so
        // the connection ends with this answer.
        if (chunked) {
            Transport::close_after_answer(req);
            write(req, failure(411, "Length required: chunked request bodies are not accepted"),
                  res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Lengths that disagree, or cannot be read, leave the end of the body
        // unknown, and so the start of the next request: the connection ends
        // with this answer.
        if (!has_one_length(req)) {
            Transport::close_after_answer(req);
            write(req, failure(400, "Bad request: invalid Content-Length"), res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // The transport reads no body of a GET, HEAD or OPTIONS request: what
        // was sent would be read as the next request of the connection.
        if (is_safe_method(req.method) && req.has_header("Content-Length") &&
            req.get_header_value("Content-Length") != "0")
            Transport::close_after_answer(req);
        // A request that announces no length has no body (`curl -X POST` sends
        // none); the transport would otherwise refuse it as malformed. The
        // transport owns the request object, so adding the header is safe.
        if (!req.has_header("Content-Length") && req.method != "GET" && req.method != "HEAD" &&
            req.method != "OPTIONS")
            const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
        // Multipart bodies are read whole and split by us (handle).
        if (multipart::defer_parsing(const_cast<httplib::Request&>(req)) &&
            read_multipart_body(const_cast<httplib::Request&>(req), res))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Refusals of the transport itself: a body over the limit is the 413
    // envelope, a request it cannot parse the 500 envelope; answers with a
    // body are ours.
    svr.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) return;
        // What is left of a refused request cannot be told from the next one.
        Transport::close_after_answer(req);
        // A request that trickled in past its deadline: the connection's one
        // log line is written when it closes.
        if (Transport::arrival_deadline_passed()) {
            write(req, failure(500, "Internal server error"), res);
            return;
        }
        int status = res.status;
        if (status == 404 || status == 405) {
            write(req, failure(status, status == 404 ? "Not found" : "Method not allowed"), res);
        } else if (status == 413) {
            write(req, failure(413, "Request body too large"), res);
        } else if (status == 416) {
            // A Range header the transport cannot read refuses the request
            // before any route sees it (a readable one is ignored).
            write(req, failure(416, "Range not satisfiable"), res);
        } else {
            write(req, internal_error(transport_refusal(status, req)), res);
        }
    });

    // SO_REUSEADDR only: the transport's default, SO_REUSEPORT, would let a
    // second studio bind the same port and take half of the requests.
    int listening = -1;
    svr.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });

    if (port == 0) {
        int bound = svr.bind_to_any_port("127.0.0.1");
        if (bound < 0) throw std::runtime_error("cannot bind 127.0.0.1");
        bound_port_ = bound;
    } else {
        if (!svr.bind_to_port("127.0.0.1", port))
            throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) +
                                     " (address already in use?)");
        bound_port_ = port;
    }
    net::set_own_port(bound_port_);
    // The transport listens with a backlog of 5; under a burst of connections
    // the rest would wait for SYN retries. Listening again raises it.
    if (listening >= 0) ::listen(listening, kListenBacklog);
    if (!svr.listen_after_bind() && bound_port_ == 0)
        throw std::runtime_error("server stopped unexpectedly");
}

void Server::stop() {
    if (transport_) transport_->stop();
}

CorsPolicy CorsPolicy::from_env_value(const char* value) {
    CorsPolicy policy;
    if (!value || !*value) return policy;
    std::string v = value;
    if (v == "*") {
        policy.mode = Mode::any;
        return policy;
    }
    policy.mode = Mode::list;
    std::size_t start = 0;
    while (true) {
        auto comma = v.find(',', start);
        policy.origins.push_back(v.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return policy;
}

bool CorsPolicy::allows(std::string_view origin) const {
    switch (mode) {
        case Mode::none:
            return false;
        case Mode::any:
            return true;
        case Mode::list:
            return std::find(origins.begin(), origins.end(), origin) != origins.end();
    }
    return false;
}

}  // namespace fitloom::http
