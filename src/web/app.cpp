#include "web/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "db/schema.h"
#include "http/request.h"
#include "http/static_files.h"
#include "net/fetch_guard.h"
#include "platform/logging.h"
#include "utils/flux_client.h"
#include "web/blueprints.h"
#include "web/picture_replies.h"
#include "web/response.h"
#include "web/served_headers.h"

namespace fitloom::web {

namespace fs = std::filesystem;

namespace {

auto& log() {
    static auto logger = logging::get("main");
    return logger;
}

// GET /uploads/<path:filename>: a stored picture (or with ?w=N its
// thumbnail), never anything outside the folder.
Reply serve_upload(http::Request& req) {
    auto found = http::resolve_inside(req.config().upload_folder, req.param("filename"));
    if (found.lookup != http::Lookup::file) return not_found("Not found");
    // The found path is canonical: its place below the canonical folder names
    // the thumbnail, which therefore stays inside the thumbnails folder.
    std::error_code ec;
    fs::path relative =
        found.path.lexically_relative(fs::weakly_canonical(req.config().upload_folder, ec));
    if (ec || relative.empty() || *relative.begin() == "..") return not_found("Not found");
    Reply reply = picture_reply(req, found.path, relative);
    make_upload_inert(reply);
    return reply;
}

// GET / and /<path:path>: the interface's files, its index page for every
// other path, or a short JSON note when the interface is not built.
Reply interface_file(http::Request& req, const std::string& path);

Reply serve_frontend(http::Request& req, const std::string& path) {
    Reply reply = interface_file(req, path);
    add_interface_headers(reply);
    return reply;
}

Reply interface_file(http::Request& req, const std::string& path) {
    const fs::path& ui = req.config().ui_folder;
    // Paths under /uploads/ belong to the stored pictures, even the bare
    // folder, and paths under /api/ to the API: a client that asks for a
    // route that is not there gets a refusal it can read, not a page.
    for (const char* owned : {"uploads", "api"}) {
        const std::string_view p = path, folder = owned;
        if (p == folder ||
            (p.starts_with(folder) && p.size() > folder.size() && p[folder.size()] == '/'))
            return not_found("Not found");
    }
    if (!path.empty()) {
        auto found = http::resolve_inside(ui, path);
        if (found.lookup == http::Lookup::file) {
            Reply reply = http::file_reply(found.path);
            if (path.rfind("assets/", 0) == 0)
                reply.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
            return reply;
        }
        if (found.lookup == http::Lookup::refused) return not_found("Not found");
    }
    std::error_code ec;
    if (fs::is_regular_file(ui / "index.html", ec)) {
        Reply reply = http::file_reply(ui / "index.html");
        reply.headers.emplace_back("Cache-Control", "no-cache");
        return reply;
    }
    Reply reply;
    reply.body = Json{{"message", "Fitloom API is running"}};
    return reply;
}

}  // namespace

http::AppConfig make_config(const fs::path& data_dir, const fs::path& upload_folder,
                            const fs::path& base_dir) {
    http::AppConfig config;
    config.upload_folder = upload_folder;
    config.thumbnail_folder = data_dir / "thumbnails";
    config.base_dir = base_dir;
    config.ui_folder = base_dir / "frontend" / "dist";
    config.database_path = (data_dir / "fitloom.db").string();
    config.cors = http::CorsPolicy::from_env_value(std::getenv("CORS_ORIGINS"));
    return config;
}

std::unique_ptr<http::Server> create_app(http::AppConfig config) {
    auto app = std::make_unique<http::Server>(std::move(config));
    auto& router = app->router();
    for (const auto& bp : {models_bp(), clothing_bp(), generate_bp(), composition_bp(),
                           settings_bp(), download_bp()})
        router.mount(bp);
    router.add({"GET"}, "/uploads/<path:filename>", serve_upload);
    router.add({"GET"}, "/", [](http::Request& req) { return serve_frontend(req, ""); });
    router.add({"GET"}, "/<path:path>",
               [](http::Request& req) { return serve_frontend(req, req.param("path")); });
    return app;
}

void start_server(http::Server& app, int port) {
    const fs::path& uploads = app.config().upload_folder;
    fs::create_directories(uploads);
    for (const char* sub : {"models", "clothing", "composition", "generated"})
        fs::create_directories(uploads / sub);
    db::init_db(app.database(), app.config().base_dir / "sql" / "schema.sql");
    // Fetches of outside addresses may reach the image service's own origin
    // (the fakes of the tests and local set-ups) even on a local address.
    net::allow_fetch_host(flux_client::base_url());
    log()->info("Starting Fitloom server on port {}", port);
    app.listen(port);
}

bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return accepted;
}

int find_free_port() {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> pick(10000, 20000);
    while (true) {
        int port = pick(rng);
        if (!accepts_connections(port)) return port;
    }
}

int window_port(const std::filesystem::path& remembered) {
    {
        std::ifstream in(remembered);
        int port = 0;
        if (in >> port && port >= 10000 && port <= 20000 && !accepts_connections(port)) return port;
    }
    int port = find_free_port();
    // Written beside and renamed, so a crash never leaves half a number.
    std::filesystem::path temp = remembered;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(temp, remembered, ec);
    if (ec) std::filesystem::remove(temp, ec);
    return port;
}

}  // namespace fitloom::web
