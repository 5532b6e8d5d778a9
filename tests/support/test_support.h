// Helpers shared by the test programs: temporary folders, free ports, child
// processes (the server and the fake outside services) and file reading.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// A child process with its standard output and error captured in files.
class Process {
  public:
    // `env` entries override (or, with an empty optional, remove) variables of
    // the current environment.
    Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
            fs::path output_dir, std::optional<fs::path> cwd = std::nullopt);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // Waits up to `timeout` for the exit; the exit status, or nullopt when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void kill_hard();  // SIGKILL and reap
    void terminate();  // SIGTERM, then SIGKILL after a second
    std::string stdout_text() const;
    std::string stderr_text() const;
    const fs::path& stdout_path() const { return out_; }
    const fs::path& stderr_path() const { return err_; }

  private:
    int pid_ = -1;
    std::optional<int> status_;
    fs::path out_, err_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// The fake image service, chat gateway and picture host (tests/fakes).
class FakeServices {
  public:
    FakeServices();
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;

  private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> proc_;
};

struct ServerOptions {
    std::map<std::string, std::optional<std::string>> env;  // extra environment
    std::vector<std::string> args;                          // extra arguments
    std::optional<fs::path> home;                           // reuse a home (a fresh one when empty)
    std::optional<fs::path> binary;                         // another build of the program
    bool wait_ready = true;
    bool no_window = true;        // pass --no-window
    std::optional<fs::path> cwd;  // working directory of the program
};

// Points the studio's image service at the fakes, and allows its fetches of
// outside addresses to reach them (FITLOOM_FETCH_ALLOW_HOSTS).
inline void use_fakes(ServerOptions& options, const FakeServices& fakes) {
    options.env["PICTOVA_ORIGIN"] = fakes.origin();
    options.env["FITLOOM_FETCH_ALLOW_HOSTS"] = fakes.origin();
}

// A copy of the program in a folder of its own with only the resource files
// asked for, so that start-up finds its BASE_DIR there.
fs::path make_program_copy(const fs::path& dir, bool with_schema, bool with_ui);

// The real program in server-only mode on a free port with a temporary HOME.
class ServerProcess {
  public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;
    const fs::path& home() const { return home_; }
    fs::path data_dir() const { return home_ / ".fitloom"; }
    fs::path uploads_dir() const { return data_dir() / "uploads"; }
    std::string log_text() const;
    Process& process() { return *proc_; }
    void stop();
    // Stops the program and starts it again on the same home and port, as a
    // user's next start would: what it read once at start-up is read anew.
    void restart();

  private:
    void start();

    ServerOptions options_;
    std::unique_ptr<TempDir> own_home_;
    fs::path home_;
    int port_;
    std::unique_ptr<Process> proc_;
};

}  // namespace testing_support
