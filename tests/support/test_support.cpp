/*
 * Runs the studio and its fake services as child processes of a test, with the folders, ports and
 * files they need. FakeServices and ServerProcess both pick a port with free_port, start their
 * program through Process and wait for the port to accept a connection, putting the child's stderr
 * into the exception if it does not. Process sends the child's output to files and keeps its exit
 * status once wait_exit has collected it; stopping and the running check are built on that one
 * method.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {
// A test's client that writes to a connection the server has already closed
// gets an error, as the studio's own clients do, instead of ending the test
// program with SIGPIPE (and leaving its server behind).
[[maybe_unused]] const bool kPipeSignalIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fitloom-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the folder's permissions, and without them its entries could not
    // be removed. The error_code forms keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then tells which port it was. The socket is
    // closed again because the started program has to bind the port itself.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

Process::Process(std::vector<std::string> argv,
                 std::map<std::string, std::optional<std::string>> env, fs::path output_dir,
                 std::optional<fs::path> cwd) {
    static int counter = 0;
    // The counter keeps the output of a restarted program apart from that of its earlier run in
    // the same folder.
    std::string stem = "proc" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fs::create_directories(output_dir);
    out_ = output_dir / (stem + ".out");
    err_ = output_dir / (stem + ".err");

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Overrides win over the inherited environment, and an entry without a value removes the
    // variable.
    for (auto& [k, v] : env) {
        if (v)
            merged[k] = *v;
        else
            merged.erase(k);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    // These pointers reach into env_strings and argv, which must not change before execve. All of
    // it is built before the fork, since the child of a threaded program should not allocate
    // memory.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // A process group of its own keeps a Ctrl-C in the terminal from reaching the child
        // directly.
        setpgid(0, 0);
        // Nothing else of the test's: a server left behind by a test that
        // died must not hold the test runner's pipes open.
        close_range(3, ~0U, 0);
        // A failure in the child shows only as its exit status: 126 for the folder, 127 for the
        // program. _exit skips the exit handlers and stream buffers copied from the test.
        if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

Process::~Process() {
    if (!status_) terminate();
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be collected only once, so later calls get the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // Checked after waitpid, so that a timeout of zero still looks once, as running() needs.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::running() {
    return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

void Process::kill_hard() {
    // Once collected, the pid may belong to another process and must not be signalled.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
}

void Process::terminate() {
    if (status_) return;
    ::kill(pid_, SIGTERM);
    // Two seconds for an orderly exit, then SIGKILL.
    if (!wait_exit(std::chrono::seconds(2))) kill_hard();
}

std::string Process::stdout_text() const {
    return read_file(out_);
}
std::string Process::stderr_text() const {
    return read_file(err_);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try takes a new socket, as one whose connect failed is not reliably reusable.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

FakeServices::FakeServices() : port_(free_port()) {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{FITLOOM_FAKES_BINARY, "--port", std::to_string(port_)},
        std::map<std::string, std::optional<std::string>>{}, dir_.path());
    if (!wait_for_port(port_, std::chrono::seconds(10)))
        throw std::runtime_error("fake services did not start: " + proc_->stderr_text());
}

httplib::Client FakeServices::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
}

ServerProcess::ServerProcess(ServerOptions options)
    : options_(std::move(options)), port_(free_port()) {
    if (options_.home) {
        // A folder given by the test is not removed here, so its data can outlive this server.
        home_ = *options_.home;
    } else {
        own_home_ = std::make_unique<TempDir>();
        home_ = own_home_->path();
    }
    start();
}

void ServerProcess::start() {
    auto env = options_.env;
    env["HOME"] = home_.string();
    // A PORT or WEBVIEW set in the developer's shell must not steer the server; a test's own entry
    // is left alone.
    if (!env.count("PORT")) env["PORT"] = std::nullopt;
    if (!env.count("WEBVIEW")) env["WEBVIEW"] = std::nullopt;
    std::vector<std::string> argv{options_.binary ? options_.binary->string() : FITLOOM_BINARY};
    if (options_.no_window) argv.push_back("--no-window");
    argv.push_back("--port");
    argv.push_back(std::to_string(port_));
    for (auto& a : options_.args) argv.push_back(a);
    proc_ = std::make_unique<Process>(argv, env, home_ / ".test-output", options_.cwd);
    // Without wait_ready this returns right after the fork, and the caller has to watch the
    // process itself.
    if (options_.wait_ready && !wait_for_port(port_, std::chrono::seconds(15)))
        throw std::runtime_error("server did not start: " + proc_->stderr_text());
}

void ServerProcess::restart() {
    // The old server must be gone first: start() launches the new one on the same port before it
    // replaces proc_. The home folder stays, so stored data carries over.
    stop();
    start();
}

ServerProcess::~ServerProcess() {
    stop();
}

void ServerProcess::stop() {
    // The Process object is kept, so its output stays readable, and a second stop does nothing.
    if (proc_) proc_->terminate();
}

httplib::Client ServerProcess::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_connection_timeout(5, 0);
    return c;
}

// Lays out build, sql and frontend/dist side by side under dir; leaving out the schema or the ui
// gives an incomplete installation. The frontend/dist made here is an empty folder.
fs::path make_program_copy(const fs::path& dir, bool with_schema, bool with_ui) {
    fs::create_directories(dir / "build");
    fs::copy_file(FITLOOM_BINARY, dir / "build" / "fitloom", fs::copy_options::overwrite_existing);
    if (with_schema) {
        fs::create_directories(dir / "sql");
        fs::copy_file(fs::path(FITLOOM_SOURCE_DIR) / "sql" / "schema.sql",
                      dir / "sql" / "schema.sql", fs::copy_options::overwrite_existing);
    }
    if (with_ui) fs::create_directories(dir / "frontend" / "dist");
    return dir / "build" / "fitloom";
}

std::string ServerProcess::log_text() const {
    return read_file(data_dir() / "fitloom.log");
}

}  // namespace testing_support
