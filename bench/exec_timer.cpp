// Runs a command several times and reports its wall time and peak memory.
//
//   exec_timer REPS COMMAND [ARGS...]
//
// The command's standard output goes to /dev/null. After one warm-up run
// (which fills the page cache), REPS runs are timed from fork to exit. One
// tab-separated line: median_ms  min_ms  max_rss_kb  exit_status. Peak memory
// is the largest resident set of any run, as the kernel reports it to wait4.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Run {
    double ms = 0;
    long max_rss_kb = 0;
    int status = 0;
};

Run run_once(char** command) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("exec_timer: fork");
        std::exit(1);
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execvp(command[0], command);
        std::perror("exec_timer: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto t1 = std::chrono::steady_clock::now();
    Run run;
    run.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    run.max_rss_kb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: exec_timer REPS COMMAND [ARGS...]\n");
        return 2;
    }
    int reps = std::max(1, std::atoi(argv[1]));
    char** command = argv + 2;
    Run warm = run_once(command);
    std::vector<double> times;
    long rss = warm.max_rss_kb;
    int status = warm.status;
    for (int i = 0; i < reps; ++i) {
        Run run = run_once(command);
        times.push_back(run.ms);
        rss = std::max(rss, run.max_rss_kb);
        if (run.status != 0) status = run.status;
    }
    std::sort(times.begin(), times.end());
    std::size_t n = times.size();
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf("%.2f\t%.2f\t%ld\t%d\n", median, times.front(), rss, status);
    return 0;
}
