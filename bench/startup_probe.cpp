// Measures the start-up of the server: the time from exec to the first
// answered request, and the resident memory once it is idle.
//
//   startup_probe REPS PORT PATH COMMAND [ARGS...]
//
// Each run starts COMMAND (which must serve HTTP on 127.0.0.1:PORT), sends
// "GET PATH" again and again until an answer's status line arrives, and stops
// the server with SIGTERM. After the last run's answer the server is left
// alone for a second, then its VmRSS is read. One tab-separated line:
// median_ms  min_ms  max_ms  idle_rss_kb. Give up after 10 s per run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection; true when a status line came back.
bool answered(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[16];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_WAITALL);
            ok = n >= 12 && std::memcmp(buf, "HTTP/1.", 7) == 0;
        }
    }
    close(fd);
    return ok;
}

long vm_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: startup_probe REPS PORT PATH COMMAND [ARGS...]\n");
        return 2;
    }
    int reps = std::max(1, std::atoi(argv[1]));
    int port = std::atoi(argv[2]);
    std::string path = argv[3];
    char** command = argv + 4;

    std::vector<double> times;
    long idle_rss = -1;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("startup_probe: fork");
            return 1;
        }
        if (pid == 0) {
            execvp(command[0], command);
            std::perror("startup_probe: exec");
            _exit(127);
        }
        bool up = false;
        while (Clock::now() - t0 < std::chrono::seconds(10)) {
            if (answered(port, path)) {
                up = true;
                break;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // it died
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto t1 = Clock::now();
        if (!up) {
            std::fprintf(stderr, "startup_probe: no answer on port %d\n", port);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (r == reps - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idle_rss = vm_kb(pid, "VmRSS");
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::sort(times.begin(), times.end());
    std::size_t n = times.size();
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf("%.2f\t%.2f\t%.2f\t%ld\n", median, times.front(), times.back(), idle_rss);
    return 0;
}
