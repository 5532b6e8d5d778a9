// The desktop window against a virtual X display: window mode serves the
// studio in a window, the folder dialog answers requests, closing the window
// ends the program, and without a usable window the program serves on its own.
//
// Needs Xvfb, xdotool, ImageMagick (import, identify) and the window module
// next to the program; the tests skip with a message when one is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::TempDir;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kWindowTitle = "Fitloom Studio";
constexpr const char* kDialogTitle = "Choose a folder";

fs::path module_path() {
    return fs::path(FITLOOM_BINARY).parent_path() / "libfitloom_window.so";
}

std::optional<fs::path> find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs a shell command; its standard output, and whether it exited with 0.
struct CommandResult {
    bool ok = false;
    std::string out;
};
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
    result.ok = pclose(pipe) == 0;
    return result;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Polls `probe` until it gives a value or the time is up.
template <typename F>
auto eventually(F probe, std::chrono::milliseconds limit) -> decltype(probe()) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto value = probe()) return value;
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(100ms);
    }
}

// The first visible window whose name matches the pattern exactly.
std::optional<std::string> find_window(const std::string& title) {
    auto r =
        run("xdotool search --onlyvisible --name " + quoted("^" + title + "$") + " 2>/dev/null");
    std::istringstream lines(r.out);
    std::string id;
    if (r.ok && std::getline(lines, id) && !id.empty()) return id;
    return std::nullopt;
}

// Number of distinct colours in a screenshot of a window ("root": the screen).
int colour_count(const std::string& window, const fs::path& dir) {
    fs::path shot = dir / "shot.png";
    if (!run("import -window " + window + " " + quoted(shot.string()) + " 2>/dev/null").ok)
        return 0;
    auto r = run("identify -format %k " + quoted(shot.string()));
    return r.ok ? std::atoi(r.out.c_str()) : 0;
}

nlohmann::json body_of(const httplib::Result& res) {
    if (!res) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
}

// A virtual X display for the tests of this file; DISPLAY names it.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        proc_ = std::make_unique<Process>(
            std::vector<std::string>{find_tool("Xvfb")->string(), "-displayfd", "1", "-screen", "0",
                                     "1600x1000x24", "-nolisten", "tcp", "-noreset"},
            Env{}, dir_.path());
        // Xvfb writes its display number once it accepts clients.
        auto number = eventually(
            [&]() -> std::optional<std::string> {
                std::string text = proc_->stdout_text();
                if (text.find('\n') == std::string::npos) return std::nullopt;
                return text.substr(0, text.find('\n'));
            },
            15s);
        if (!number) throw std::runtime_error("Xvfb did not start: " + proc_->stderr_text());
        name_ = ":" + *number;
    }
    const std::string& name() const { return name_; }

  private:
    TempDir dir_;
    std::unique_ptr<Process> proc_;
    std::string name_;
};

// The real program with a temporary HOME, stopped with everything it started.
class Program {
  public:
    Program(std::vector<std::string> args, Env env, bool own_session = false) {
        // A HOME given by the test is shared with another program.
        if (!env.count("HOME")) env["HOME"] = home_.path().string();
        for (const char* name : {"WEBVIEW", "PORT", "FITLOOM_WINDOW_LIB", "WAYLAND_DISPLAY"})
            if (!env.count(name)) env[name] = std::nullopt;
        std::vector<std::string> argv;
        // A private session bus keeps the window's helper daemons from
        // outliving the test.
        if (own_session && find_tool("dbus-run-session"))
            argv = {find_tool("dbus-run-session")->string(), "--"};
        argv.push_back(FITLOOM_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<Process>(argv, env, home_.path() / ".test-output");
    }
    ~Program() {
        // The child leads its own process group: take the web view's and the
        // session bus's processes with it.
        if (proc_->running()) ::kill(-proc_->pid(), SIGKILL);
        proc_->wait_exit(10s);
        // The X server drops the windows of a client that went away a moment
        // later, and may hand out the same window ids again.
        eventually([] { return !find_window(kWindowTitle) && !find_window(kDialogTitle); }, 10s);
    }
    Process& process() { return *proc_; }
    const fs::path& home() const { return home_.path(); }
    std::string log_text() const {
        return testing_support::read_file(home_.path() / ".fitloom" / "fitloom.log");
    }
    std::string output() const { return proc_->stdout_text() + proc_->stderr_text(); }

  private:
    TempDir home_;
    std::unique_ptr<Process> proc_;
};

httplib::Client client_for(int port, int read_timeout_s = 10) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(read_timeout_s, 0);
    return c;
}

// The program runs where GTK and WebKit are missing: only the module links them.
TEST(WindowModule, CoreProgramDoesNotLinkTheWindowLibraries) {
    auto r = run("ldd " + quoted(FITLOOM_BINARY));
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out.find("libgtk"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libwebkit"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libgdk-3"), std::string::npos) << r.out;
}

class WindowTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"Xvfb", "xdotool", "import", "identify"}) {
            if (!find_tool(tool)) {
                skip_reason_ = std::string(tool) + " is not installed";
                return;
            }
        }
        if (!fs::exists(module_path())) {
            skip_reason_ = "the window module was not built (" + module_path().string() +
                           " is missing: GTK 3 or WebKit2GTK 4.1 not found at configure time)";
            return;
        }
        display_ = std::make_unique<VirtualDisplay>();
        setenv("DISPLAY", display_->name().c_str(), 1);
    }
    static void TearDownTestSuite() { display_.reset(); }
    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << "Skipping the window tests: " << skip_reason_;
    }

    // Starts window mode and waits for its window; the window's X id.
    std::string start_window_mode(std::unique_ptr<Program>& program, std::vector<std::string> args,
                                  Env env = {}) {
        program = std::make_unique<Program>(std::move(args), std::move(env), true);
        auto window = eventually([] { return find_window(kWindowTitle); }, 30s);
        if (!window) {
            ADD_FAILURE() << "no window appeared; output:\n" << program->output();
            return {};
        }
        return *window;
    }

    // Starts a browse-folder request on a thread of its own.
    static std::future<httplib::Result> browse_folder(int port) {
        return std::async(std::launch::async, [port] {
            auto c = client_for(port, 60);
            return c.Post("/api/download/browse-folder");
        });
    }

    static std::string dialog_or_fail() {
        auto dialog = eventually([] { return find_window(kDialogTitle); }, 20s);
        if (!dialog) ADD_FAILURE() << "the folder dialog did not open";
        return dialog.value_or("");
    }

    static inline std::string skip_reason_;
    static inline std::unique_ptr<VirtualDisplay> display_;
};

// Window mode without --port: a random free port from 10000 to 20000, the
// server answers at the window's address, and the window shows a page.
TEST_F(WindowTest, WindowModeServesAndShowsTheStudio) {
    std::unique_ptr<Program> program;
    std::string window = start_window_mode(program, {}, {{"PORT", "6553"}});
    ASSERT_FALSE(window.empty());

    std::smatch m;
    std::string log = program->log_text();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Starting Fitloom server on port (\\d+)")))
        << log;
    int port = std::stoi(m[1]);
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 20000);
    auto res = client_for(port).Get("/api/download/default-dir");
    ASSERT_TRUE(res) << "no server at the window's address";
    EXPECT_EQ(res->status, 200);

    auto geometry = run("xdotool getwindowgeometry " + window).out;
    EXPECT_NE(geometry.find("Geometry: 1280x800"), std::string::npos) << geometry;
    auto hints = run("xprop -id " + window + " WM_NORMAL_HINTS 2>/dev/null").out;
    if (find_tool("xprop")) {
        EXPECT_NE(hints.find("minimum size: 900 by 600"), std::string::npos) << hints;
    }

    // A painted page has many colours (text anti-aliasing); a blank screen one.
    TempDir shots;
    int colours = 0;
    eventually(
        [&] {
            colours = colour_count("root", shots.path());
            return colours > 16;
        },
        30s);
    EXPECT_GT(colours, 16) << "the screen stayed blank";
    EXPECT_TRUE(program->process().running()) << program->output();
}

TEST_F(WindowTest, FolderDialogAnswersNullWhenDismissedAndThePickedFolder) {
    int port = testing_support::free_port();
    std::unique_ptr<Program> program;
    ASSERT_FALSE(start_window_mode(program, {"--port", std::to_string(port)}).empty());
    ASSERT_TRUE(testing_support::wait_for_port(port, 15s)) << program->output();

    {
        auto pending = browse_folder(port);
        std::string dialog = dialog_or_fail();
        ASSERT_FALSE(dialog.empty());
        // The server keeps answering while a request waits on the dialog.
        auto start = std::chrono::steady_clock::now();
        auto other = client_for(port).Get("/api/download/default-dir");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout)
            << "the request did not wait for the dialog";

        run("xdotool windowfocus --sync " + dialog + " key Escape");
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
        auto res = pending.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        auto body = body_of(res);
        EXPECT_EQ(body["success"], true) << res->body;
        ASSERT_TRUE(body["data"].contains("path")) << res->body;
        EXPECT_TRUE(body["data"]["path"].is_null()) << res->body;
        // The answer can arrive before the X server has dropped the dialog.
        ASSERT_TRUE(eventually([] { return !find_window(kDialogTitle); }, 10s))
            << "the dismissed dialog stayed open";
    }
    {
        TempDir target_parent;
        fs::path target = target_parent.path() / "shoot 2025 'final'";
        fs::create_directories(target);
        auto pending = browse_folder(port);
        std::string dialog = dialog_or_fail();
        ASSERT_FALSE(dialog.empty());
        run("xdotool windowfocus --sync " + dialog + " key ctrl+l");
        std::this_thread::sleep_for(300ms);
        run("xdotool type --delay 20 " + quoted(target.string()));
        std::this_thread::sleep_for(300ms);
        run("xdotool key Return");
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
        auto res = pending.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        auto body = body_of(res);
        EXPECT_EQ(body["data"]["path"], target.string()) << res->body;

        // The next dialog opens in the folder chosen last: Select takes it as it is.
        auto again = browse_folder(port);
        std::string next = dialog_or_fail();
        ASSERT_FALSE(next.empty());
        std::this_thread::sleep_for(500ms);
        run("xdotool windowfocus --sync " + next + " key alt+s");
        ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
        auto res2 = again.get();
        ASSERT_TRUE(res2);
        EXPECT_EQ(body_of(res2)["data"]["path"], target.string()) << res2->body;
    }
    // (The answer can come before the X server has dropped the dialog.)
    EXPECT_TRUE(eventually([] { return !find_window(kDialogTitle); }, 10s))
        << "a dialog stayed open";
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProgram) {
    int port = testing_support::free_port();
    std::unique_ptr<Program> program;
    std::string window = start_window_mode(program, {"--port", std::to_string(port)});
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(testing_support::wait_for_port(port, 15s)) << program->output();

    // Ctrl+Q closes the window the way the window manager's close button does.
    run("xdotool windowfocus --sync " + window + " key ctrl+q");
    auto status = program->process().wait_exit(15s);
    ASSERT_TRUE(status) << "the program kept running after its window closed";
    EXPECT_EQ(*status, 0) << program->output();
    EXPECT_FALSE(testing_support::wait_for_port(port, 500ms)) << "the server outlived the window";
}

// A second copy on the same data folder shows why it does not start, and
// leaves the first copy's remembered port alone.
TEST_F(WindowTest, ASecondCopyOnTheSameDataFolderDoesNotStart) {
    std::unique_ptr<Program> first;
    ASSERT_FALSE(start_window_mode(first, {}).empty());
    auto remembered = first->home() / ".fitloom" / "window-port";
    ASSERT_TRUE(eventually([&] { return fs::exists(remembered); }, 10s));
    std::string port_before = testing_support::read_file(remembered);

    Program second({}, {{"HOME", first->home().string()}}, true);
    ASSERT_TRUE(
        eventually([&] { return second.output().find("already open") != std::string::npos; }, 30s))
        << second.output();
    EXPECT_EQ(testing_support::read_file(remembered), port_before);
    std::string log = first->log_text();
    std::size_t starts = 0;
    for (auto at = log.find("Starting Fitloom server"); at != std::string::npos;
         at = log.find("Starting Fitloom server", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1U) << log;
    EXPECT_TRUE(first->process().running());
}

// A port already held by another program: the window says why the studio
// could not start, and never loads what that program answers; closing it ends
// the program with a failure.
TEST_F(WindowTest, APortHeldByAnotherProgramIsNeverShownInTheWindow) {
    httplib::Server other;
    std::atomic<int> asked{0};
    other.Get(".*", [&asked](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content("{\"error\":\"not found\"}", "application/json");
    });
    int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&other] { other.listen_after_bind(); });

    std::unique_ptr<Program> program;
    std::string window = start_window_mode(program, {"--port", std::to_string(port)});
    EXPECT_FALSE(window.empty());
    // Time for a web view that would load the address to do so.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(asked.load(), 0) << "the window loaded the other program's page";
    EXPECT_NE(program->output().find("cannot bind 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << program->output();
    EXPECT_NE(program->log_text().find("Could not start: cannot bind"), std::string::npos)
        << program->log_text();
    if (!window.empty()) {
        run("xdotool windowfocus --sync " + window + " key ctrl+q");
        auto status = program->process().wait_exit(15s);
        ASSERT_TRUE(status) << "the program kept running after its window closed";
        EXPECT_EQ(*status, 1) << program->output();
    }
    other.stop();
    serving.join();
}

// Without a usable window the program serves in the foreground by the
// server-only port rule, and the folder dialog says why it cannot open.
TEST_F(WindowTest, WithoutAWindowTheProgramServesAndRefusesTheDialog) {
    const std::string kNoWindow = "No webview window available";
    const std::string kUnavailable = "Desktop window library is not available";
    struct Case {
        const char* name;
        bool fixed_port;  // --port, else PORT
        std::vector<std::string> args;
        Env env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"--no-window with a display", true, {"--no-window"}, {}, kNoWindow},
        {"WEBVIEW=0 with a display", true, {}, {{"WEBVIEW", "0"}}, kNoWindow},
        // The module loads without a display too: there is just no window.
        {"--no-window without a display",
         true,
         {"--no-window"},
         {{"DISPLAY", std::nullopt}},
         kNoWindow},
        {"window mode without a display", true, {}, {{"DISPLAY", std::nullopt}}, kNoWindow},
        {"window mode without a display, PORT", false, {}, {{"DISPLAY", std::nullopt}}, kNoWindow},
        {"window mode with the module missing",
         true,
         {},
         {{"FITLOOM_WINDOW_LIB", "/nonexistent/libfitloom_window.so"}},
         kUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = testing_support::free_port();
        auto args = c.args;
        auto env = c.env;
        if (c.fixed_port) {
            args.insert(args.end(), {"--port", std::to_string(port)});
        } else {
            env["PORT"] = std::to_string(port);
        }
        Program program(args, env);
        ASSERT_TRUE(testing_support::wait_for_port(port, 15s)) << program.output();
        auto res = client_for(port).Post("/api/download/browse-folder");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        auto body = body_of(res);
        EXPECT_EQ(body["success"], false) << res->body;
        EXPECT_EQ(body["message"], c.message) << res->body;
        EXPECT_FALSE(find_window(kWindowTitle)) << "a window opened";
        // Falling back to serving alone is silent.
        EXPECT_EQ(program.log_text().find("[WARNING]"), std::string::npos) << program.log_text();
    }
}

}  // namespace
