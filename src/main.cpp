// Start-up: environment, data directory, logging, the HTTP application, the
// command line, and the choice between window mode and server-only mode.
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "http/request.h"
#include "net/client.h"
#include "platform/dotenv.h"
#include "platform/instance_lock.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "web/app.h"
#include "window/failure_page.h"
#include "window/loader.h"

namespace {

using namespace fitloom;

auto& log() {
    static auto logger = logging::get("main");
    return logger;
}

struct CommandLine {
    bool no_window = false;
    int port = 0;  // 0: absent
};

// Parses the command line; returns an exit status when the process should end now.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& out) {
    CLI::App cli{"Fitloom Studio: try-on pictures of your models wearing your garments.",
                 "fitloom"};
    cli.add_flag("--no-window", out.no_window,
                 "Run only the HTTP server, without the desktop window");
    cli.add_option("--port", out.port,
                   "Fixed port (default: 6000 for --no-window, random for window mode)");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << cli.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << cli.help() << "fitloom: error: " << e.what() << "\n";
        return 2;
    }
    return std::nullopt;
}

// The server-only port: --port, else PORT, else 6000. PORT must be a whole number.
int server_only_port(const CommandLine& cmd) {
    if (cmd.port != 0) return cmd.port;
    const char* env = std::getenv("PORT");
    if (!env) return 6000;
    std::int64_t port = http::parse_whole_number(env);
    if (port < 0 || port > 65535)
        throw std::runtime_error("PORT out of range: " + std::string(env));
    return static_cast<int>(port);
}

int run_server_only(http::Server& app, const CommandLine& cmd) {
    int port;
    try {
        port = server_only_port(cmd);
    } catch (const std::exception& e) {
        std::cerr << "fitloom: invalid PORT: " << e.what() << "\n";
        return 1;
    }
    try {
        web::start_server(app, port);
    } catch (const std::exception& e) {
        std::cerr << "fitloom: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Shows why the studio could not start, in a window of its own; 1.
int show_failure(const fitloom_window_api& window, const std::string& reason) {
    auto log_path = (paths::home_dir() / ".fitloom" / "fitloom.log").string();
    if (window.create_window("Fitloom Studio", window::failure_page(reason, log_path).c_str(), 760,
                             420, 480, 300))
        window.run();
    return 1;
}

// Window mode could not start: logs why, shows it, and ends with status 1
// once that window is closed (the server's thread may still be running).
[[noreturn]] void end_in_failure(const fitloom_window_api& window, const std::string& reason) {
    log()->error("Could not start: {}", reason);
    int status = show_failure(window, reason);
    std::cout.flush();
    std::_Exit(status);
}

int run_window_mode(http::Server& app, const CommandLine& cmd, const fitloom_window_api& window,
                    const std::filesystem::path& data_dir) {
    // Held until the process ends (it ends with _Exit, never leaving this scope).
    std::optional<platform::InstanceLock> window_lock;
    try {
        window_lock = platform::InstanceLock::take(data_dir / "window.lock");
        if (!window_lock) {
            std::string reason = "Fitloom Studio is already open on the data folder " +
                                 data_dir.string() + ": use the window that is open.";
            std::cerr << "fitloom: " << reason << "\n";
            end_in_failure(window, reason);
        }
    } catch (const std::system_error& e) {
        log()->warn("The data folder cannot be locked ({}); going on without", e.what());
    }
    int port = cmd.port != 0 ? cmd.port : web::window_port(data_dir / "window-port");
    std::mutex mutex;
    std::optional<std::string> failure;
    std::thread server([&app, &mutex, &failure, port] {
        try {
            web::start_server(app, port);
        } catch (const std::exception& e) {
            std::cerr << "fitloom: " << e.what() << "\n";
            std::lock_guard lock(mutex);
            failure = e.what();
        }
    });
    // The window opens once this studio's own server holds the port: another
    // program (or another copy) answering on it must not be shown in its place.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ours = false;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (failure) break;
        }
        if (app.bound_port() == port && web::accepts_connections(port)) {
            ours = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ours) {
        std::string reason;
        {
            std::lock_guard lock(mutex);
            reason = failure.value_or("The studio's server did not start within 5 seconds");
        }
        end_in_failure(window, reason);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    if (!window.create_window("Fitloom Studio", url.c_str(), 1280, 800, 900, 600)) {
        log()->warn("The desktop window could not be opened; the studio stays available at {}",
                    url);
        server.join();
        return 1;
    }
    window.run();
    // Closing the window ends the process; a request in progress is cut off.
    std::cout.flush();
    std::_Exit(0);
}

}  // namespace

// Blocks of this size or more (upload bodies, decoded picture strips) are
// mapped on their own and go back to the system when freed. Left to itself,
// glibc raises the threshold after the first large free, and a burst of 16
// concurrent uploads then kept about 600 MB in its per-thread arenas.
constexpr int kMmapThresholdBytes = 1 << 20;

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    // A write past the file-size limit fails like one on a full disk (and is
    // cleaned up as one) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    // No fast bins: a small freed block joins its free neighbours at once. A
    // block left in a fast bin next to the top of a thread's arena kept the
    // free memory below it from merging into the top, where glibc gives it
    // back; merged later by malloc_trim, it became a top that malloc_trim
    // never returns (about 80 MB after 64 connections had come and gone).
    // The per-thread cache still serves most small blocks.
    mallopt(M_MXFAST, 0);
    dotenv::load(".env");
    const char* level_env = std::getenv("LOG_LEVEL");
    auto level = logging::parse_level(level_env ? level_env : "INFO");

    const char* webview = std::getenv("WEBVIEW");
    std::filesystem::path data_dir, uploads;
    try {
        data_dir = paths::get_data_dir();
        logging::setup(data_dir / "fitloom.log", level);
        uploads = paths::get_uploads_dir();
    } catch (const std::exception& e) {
        std::string reason = std::string("cannot prepare the data directory: ") + e.what();
        std::cerr << "fitloom: " << reason << "\n";
        // The command line is read after the set-up; only whether a window is
        // wanted matters here.
        bool no_window = (webview && std::string(webview) == "0") ||
                         std::any_of(argv + 1, argv + argc,
                                     [](const char* a) { return std::string(a) == "--no-window"; });
        if (!no_window)
            if (const auto* window = window::load_facility()) return show_failure(*window, reason);
        return 1;
    }
    net::global_init();  // before any thread starts
    auto base_dir = paths::find_base_dir();
    auto app = web::create_app(web::make_config(data_dir, uploads, base_dir));

    CommandLine cmd;
    if (auto status = parse_command_line(argc, argv, cmd)) return *status;
    bool server_only = cmd.no_window || (webview && std::string(webview) == "0");
    if (!server_only) {
        if (const auto* window = window::load_facility())
            return run_window_mode(*app, cmd, *window, data_dir);
        // The window facility is unavailable: serve in the foreground instead.
    }
    return run_server_only(*app, cmd);
}
