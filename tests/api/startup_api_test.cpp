// Start-up as a user meets it: the command line, the port rules, the mode
// choice, the data directory, the log and the failure exits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Env = std::map<std::string, std::optional<std::string>>;

// Environment of a start without a display, so window mode falls back.
Env headless(const fs::path& home) {
    // PORT, WEBVIEW and LOG_LEVEL have entries here too, so each test starts from the same base
    // and assigns only the keys it is about.
    return {{"HOME", home.string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
            {"PORT", std::nullopt},  {"WEBVIEW", std::nullopt}, {"LOG_LEVEL", std::nullopt}};
}

struct Run {
    // The exit status, or -1 when the program had not ended within the time limit of run_to_exit.
    int status;
    std::string out, err;
};

// Runs the program to its end and collects what it printed. The arguments come without the program
// name, which is put in front here. After 20 seconds without an exit the process is killed, so a
// start that wrongly succeeds and keeps serving cannot block the test program.
Run run_to_exit(std::vector<std::string> args, Env env, const fs::path& home) {
    args.insert(args.begin(), FITLOOM_BINARY);
    Process p(args, env, home / ".out");
    auto status = p.wait_exit(std::chrono::seconds(20));
    if (!status) p.kill_hard();
    return {status.value_or(-1), p.stdout_text(), p.stderr_text()};
}

std::string log_of(const fs::path& home) {
    return read_file(home / ".fitloom" / "fitloom.log");
}

TEST(CommandLine, HelpPrintsBothOptionsAfterTheSetUp) {
    TempDir home;
    auto run = run_to_exit({"--help"}, headless(home.path()), home.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("--no-window"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Fixed port (default: 6000 for --no-window, random for window mode)"),
              std::string::npos)
        << run.out;
    // Even a start that only prints help has created the upload directory and the log by the time
    // it exits.
    EXPECT_TRUE(fs::is_directory(home.path() / ".fitloom" / "uploads"));
    EXPECT_TRUE(fs::exists(home.path() / ".fitloom" / "fitloom.log"));
}

TEST(CommandLine, BadPortValuesStopTheStart) {
    TempDir home;
    // PORT has no value in this environment, so the complaint on stderr can only be about the
    // command line option.
    auto run = run_to_exit({"--no-window", "--port", "abc"}, headless(home.path()), home.path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("--port"), std::string::npos) << run.err;

    // An empty PORT is a set variable, unlike the std::nullopt of headless(). "12.5" begins with
    // digits, so a parser that stops at the first other character would take it as 12; the whole
    // text has to be a number.
    for (const char* port : {"", "abc", "12.5"}) {
        auto env = headless(home.path());
        env["PORT"] = port;
        auto bad = run_to_exit({"--no-window"}, env, home.path());
        EXPECT_NE(bad.status, 0) << "PORT=" << port;
        EXPECT_NE(bad.err.find("PORT"), std::string::npos) << bad.err;
    }
}

// Keeps a started server together with its port. The process is held by pointer, so start() can
// hand it over to the caller, who then owns it.
struct Served {
    std::unique_ptr<Process> process;
    int port;
};

// Starts the program and finds the port it serves on (from its log line).
Served start(std::vector<std::string> args, Env env, const fs::path& home, int expect_port) {
    args.insert(args.begin(), FITLOOM_BINARY);
    auto p = std::make_unique<Process>(args, env, home / ".out");
    // The port is not discovered but given by the caller, and is polled for up to 15 seconds. The
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value; after a failure the caller still gets its Served.
    EXPECT_TRUE(wait_for_port(expect_port, std::chrono::seconds(15))) << p->stderr_text();
    return {std::move(p), expect_port};
}

TEST(PortRules, TableOfModes) {
    struct Case {
        const char* what;
        std::vector<std::string> args;        // "{cli}" stands for a free port
        std::optional<std::string> port_env;  // "{env}" stands for another free port
        std::optional<std::string> webview;
        bool expect_cli_port;
    } cases[] = {
        {"--no-window with --port wins over PORT",
         {"--no-window", "--port", "{cli}"},
         "{env}",
         std::nullopt,
         true},
        {"--no-window takes PORT", {"--no-window"}, "{env}", std::nullopt, false},
        {"--port 0 counts as absent", {"--no-window", "--port", "0"}, "{env}", std::nullopt, false},
        {"WEBVIEW=0 is server-only", {}, "{env}", "0", false},
        {"window mode without a display falls back to PORT", {}, "{env}", "false", false},
        {"fallback keeps --port", {"--port", "{cli}"}, "{env}", "", true},
    };
    // Each case offers up to two free ports and waits only on the one that should win. For "--port
    // 0 counts as absent" the arguments hold a literal 0 and PORT holds envp, so expect_cli_port
    // is false and the server must answer on envp.
    for (const auto& c : cases) {
        TempDir home;
        int cli = free_port(), envp = free_port();
        std::vector<std::string> args;
        // A placeholder is replaced only when it is the whole argument; "0" and the option names
        // pass through unchanged.
        for (auto a : c.args) args.push_back(a == "{cli}" ? std::to_string(cli) : a);
        auto env = headless(home.path());
        // The text in port_env is just a marker: with a value present PORT becomes envp, otherwise
        // it stays as headless() left it.
        if (c.port_env) env["PORT"] = std::to_string(envp);
        env["WEBVIEW"] = c.webview;
        // With a library path that does not exist, the window cannot be loaded from there,
        // whatever the machine has installed.
        env["FITLOOM_WINDOW_LIB"] = "/nonexistent/libfitloom_window.so";
        int expected = c.expect_cli_port ? cli : envp;
        auto served = start(args, env, home.path(), expected);
        httplib::Client client("127.0.0.1", expected);
        auto r = client.Get("/api/settings");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 200) << c.what;
        // The fallback to server-only mode writes nothing about it.
        std::string log = log_of(home.path());
        EXPECT_NE(log.find("Starting Fitloom server on port " + std::to_string(expected)),
                  std::string::npos)
            << c.what << "\n"
            << log;
        // The whole log is searched, so a line that merely quotes the library path above would
        // fail the case as well.
        EXPECT_EQ(log.find("window"), std::string::npos) << c.what << "\n" << log;
    }
}

TEST(PortRules, PortZeroLetsTheSystemChoose) {
    TempDir home;
    auto env = headless(home.path());
    env["PORT"] = "0";
    Process p({FITLOOM_BINARY, "--no-window"}, env, home.path() / ".out");
    // The chosen port is unknown here, so wait_for_port cannot be used. The log is polled instead,
    // up to 200 times with 25 ms between, about 5 seconds.
    for (int i = 0; i < 200 && log_of(home.path()).find("Starting") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The start line shows the requested 0, not the port the system picked.
    EXPECT_NE(log_of(home.path()).find("Starting Fitloom server on port 0"), std::string::npos);
    EXPECT_TRUE(p.running());
}

TEST(DataDirectory, FirstAndSecondStart) {
    TempDir home;
    int port = free_port();
    {
        auto served = start({"--no-window", "--port", std::to_string(port)}, headless(home.path()),
                            home.path(), port);
        // The first server is ended before its log is read and before the second start uses the
        // same home directory.
        served.process->terminate();
    }
    fs::path data = home.path() / ".fitloom";
    // Other users of the machine reach nothing of the library, whatever the
    // home directory's mode.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* sub : {"models", "clothing", "composition", "generated"})
        EXPECT_TRUE(fs::is_directory(data / "uploads" / sub)) << sub;
    EXPECT_TRUE(fs::exists(data / "fitloom.db"));
    std::string first = log_of(home.path());
    std::regex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] \[main\] Database schema initialized\n)");
    EXPECT_TRUE(std::regex_search(first, line)) << first;

    // A new port keeps the second start independent of how soon the first one is released.
    port = free_port();
    {
        auto served = start({"--no-window", "--port", std::to_string(port)}, headless(home.path()),
                            home.path(), port);
        served.process->terminate();
    }
    std::string second = log_of(home.path());
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the old log is an unchanged prefix of the new one.
    EXPECT_EQ(second.rfind(first, 0), 0u) << "the log is appended to";
    EXPECT_GT(second.size(), first.size());
}

TEST(Failures, MissingSchemaStopsBeforeTheStartLine) {
    TempDir base, home;
    fs::path binary = make_program_copy(base.path(), false, false);
    Process p({binary.string(), "--no-window", "--port", std::to_string(free_port())},
              headless(home.path()), home.path() / ".out");
    auto status = p.wait_exit(std::chrono::seconds(15));
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(p.stderr_text().find("schema"), std::string::npos) << p.stderr_text();
    std::string log = log_of(home.path());
    EXPECT_EQ(log.find("Starting Fitloom server"), std::string::npos) << log;
    // The database file and the upload directories are already there when the missing schema ends
    // the start.
    EXPECT_TRUE(fs::exists(home.path() / ".fitloom" / "fitloom.db"));
    EXPECT_TRUE(fs::is_directory(home.path() / ".fitloom" / "uploads" / "generated"));
}

TEST(Failures, PortInUseEndsAfterTheStartLine) {
    TempDir home;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below. The socket
    // keeps listening until the program has exited; closing it earlier would free the port and let
    // the server start.
    addr.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    auto run = run_to_exit({"--no-window", "--port", std::to_string(port)}, headless(home.path()),
                           home.path());
    close(fd);
    EXPECT_NE(run.status, 0);
    // The start line is written before the port is known to be usable, so its presence in a log
    // does not prove that the server was listening.
    EXPECT_NE(log_of(home.path()).find("Starting Fitloom server on port " + std::to_string(port)),
              std::string::npos);
}

// A second studio on a port the first one serves must fail, never share it.
TEST(Failures, SecondServerOnTheSamePortFails) {
    // Separate home directories leave the port as the only thing the two servers share.
    TempDir home1, home2;
    int port = free_port();
    // start() returns once the port accepts connections, so the second program meets a server that
    // is already listening.
    auto first = start({"--no-window", "--port", std::to_string(port)}, headless(home1.path()),
                       home1.path(), port);
    auto second = run_to_exit({"--no-window", "--port", std::to_string(port)},
                              headless(home2.path()), home2.path());
    EXPECT_NE(second.status, 0);
    EXPECT_TRUE(first.process->running());
}

TEST(Failures, UnwritableHomeStopsWithoutALog) {
    TempDir home;
    fs::path ro = home.path() / "ro";
    fs::create_directories(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write despite the mode bits, so the actual access is tested rather than the
    // permissions just set.
    if (access(ro.c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: permissions do not bind";
    auto env = headless(ro);
    auto run =
        run_to_exit({"--no-window", "--port", std::to_string(free_port())}, env, home.path());
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.err.empty());
}

TEST(DotEnv, WorkingDirectoryFileSetsVariables) {
    TempDir home, work;
    int port = free_port();
    // The PORT line stands between a comment line and an exported, quoted value, so the file has
    // to be read past the comment to reach it.
    write_file(work.path() / ".env", "# settings for this start\nPORT=" + std::to_string(port) +
                                         "\nexport LOG_LEVEL=\"DEBUG\"\n");
    auto env = headless(home.path());
    env.erase("PORT");
    // PORT must not come from the environment, so that an answer on this port can only be due to
    // the file in the working directory.
    env["PORT"] = std::nullopt;
    Process p({FITLOOM_BINARY, "--no-window"}, env, home.path() / ".out", work.path());
    ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(15))) << p.stderr_text();
}

TEST(LogLevel, DebugShowsMoreThanError) {
    // The two levels differ in case as well, so lower-case names have to be accepted.
    for (const char* level : {"ERROR", "debug"}) {
        TempDir home;
        auto env = headless(home.path());
        env["LOG_LEVEL"] = level;
        int port = free_port();
        auto served =
            start({"--no-window", "--port", std::to_string(port)}, env, home.path(), port);
        served.process->terminate();
        std::string log = log_of(home.path());
        bool has_info = log.find("[INFO]") != std::string::npos;
        // One comparison covers both levels: for "ERROR" an [INFO] line must be absent, for
        // "debug" at least one must be present.
        EXPECT_EQ(has_info, std::string(level) == "debug") << level << "\n" << log;
    }
}

}  // namespace
