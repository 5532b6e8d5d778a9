// Times the picture normalisation, bytes in memory to stored JPEG bytes.
//
//   normalise_bench [--reps N] [--out DIR] FILE|FOLDER...
//
// A folder stands for the files in it, in name order. Each file is read into
// memory once, normalised once to warm up, then N times (default 5) under the
// clock. Each file runs in a child process of its own, so that the peak
// resident size is that file's alone. With --out the stored JPEGs are written
// to DIR under the source's stem. One tab-separated line per file:
//
//   file  in_w  in_h  out_w  out_h  out_bytes  median_ms  min_ms  cpu_ms  check  mp_per_s
//   peak_rss_mb
//
// mp_per_s counts source pixels over the median time; check is "ok" when the
// result is a three-band 8-bit JPEG of the fitted size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pictures/vips_image.h"
#include "utils/image_utils.h"

namespace {

namespace fs = std::filesystem;
namespace iu = fitloom::image_utils;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Header {
    int width = 0, height = 0, bands = 0;
    VipsBandFormat format = VIPS_FORMAT_NOTSET;
    fitloom::vips_image::Format format_found = fitloom::vips_image::Format::unknown;
};

Header header(const std::string& bytes) {
    return fitloom::vips_image::guarded([&] {
        vips::VImage image = fitloom::vips_image::open_buffer(bytes);
        return Header{image.width(), image.height(), image.bands(), image.format(),
                      fitloom::vips_image::sniff(bytes)};
    });
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs in the child: prints the line without its last column.
int measure(const fs::path& path, int reps, const std::optional<fs::path>& out_dir) {
    try {
        std::string bytes = read_all(path);
        Header in = header(bytes);
        std::string jpeg = iu::normalise_picture(bytes);  // warm-up
        std::vector<double> wall, cpu;
        for (int i = 0; i < reps; ++i) {
            double c0 = cpu_ms();
            auto t0 = std::chrono::steady_clock::now();
            jpeg = iu::normalise_picture(bytes);
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            cpu.push_back(cpu_ms() - c0);
        }
        Header out = header(jpeg);
        bool ok = out.format_found == fitloom::vips_image::Format::jpeg && out.bands == 3 &&
                  out.format == VIPS_FORMAT_UCHAR &&
                  iu::fitted_size(in.width, in.height) == iu::Size{out.width, out.height};
        if (out_dir) {
            std::ofstream(*out_dir / (path.stem().string() + ".jpg"), std::ios::binary) << jpeg;
        }
        double mp = static_cast<double>(in.width) * in.height / 1e6;
        std::printf("%s\t%d\t%d\t%d\t%d\t%zu\t%.2f\t%.2f\t%.2f\t%s\t%.1f", path.filename().c_str(),
                    in.width, in.height, out.width, out.height, jpeg.size(), median(wall),
                    *std::min_element(wall.begin(), wall.end()), median(cpu), ok ? "ok" : "wrong",
                    mp / (median(wall) / 1e3));
        std::fflush(stdout);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::printf("%s\tfailed: %s", path.filename().c_str(), e.what());
        std::fflush(stdout);
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::optional<fs::path> out_dir;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--out" && i + 1 < argc) {
            out_dir = argv[++i];
        } else if (fs::is_directory(arg)) {
            std::vector<fs::path> inside;
            for (const auto& entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file()) inside.push_back(entry.path());
            }
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--reps N] [--out DIR] FILE|FOLDER...\n", argv[0]);
        return 2;
    }
    if (out_dir) fs::create_directories(*out_dir);

    int failed = 0;
    for (const fs::path& file : files) {
        std::fflush(stdout);
        // libvips is started in the children only: a forked copy of its
        // worker threads would not survive.
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) _exit(measure(file, reps, out_dir));
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        std::printf("\t%.1f\n", usage.ru_maxrss / 1024.0);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
