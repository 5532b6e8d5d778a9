// Concurrent upload clients against a running server.
//
//   upload_load PORT PATH FIELD FILE CLIENTS UPLOADS [--pad-to BYTES] [--max-seconds S]
//
// CLIENTS threads, each with its own keep-alive connection, send UPLOADS
// multipart uploads of FILE (one part named FIELD) to PATH, as many at once
// as there are clients, until all are sent or S seconds (default 120) have
// passed. --pad-to grows a JPEG to exactly BYTES with comment segments, which
// every decoder skips, so that a large body still holds a real photograph.
// The multipart body is made once, before the first upload: the latencies are
// the server's answer times, not the client's serialisation of the form.
// One tab-separated line:
//   clients  ok  failed  seconds  files_per_s  p50_ms  p95_ms  max_ms
// A failed upload (no answer, or a status other than 201) prints its status
// on standard error.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/multipart.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Inserts COM segments right after the SOI marker until the JPEG is `size` bytes.
std::string pad_jpeg(const std::string& jpeg, std::size_t size) {
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
        static_cast<unsigned char>(jpeg[1]) != 0xD8)
        throw std::runtime_error("--pad-to needs a JPEG file");
    if (size < jpeg.size() || (size > jpeg.size() && size < jpeg.size() + 4))
        throw std::runtime_error("--pad-to must be the file's size or at least 4 bytes more");
    std::string out = jpeg.substr(0, 2);
    std::size_t missing = size - jpeg.size();
    while (missing > 0) {
        // A segment is 4 bytes of marker and length plus up to 65533 bytes.
        std::size_t payload = std::min<std::size_t>(65533, missing - 4);
        if (missing - (payload + 4) > 0 && missing - (payload + 4) < 4) payload -= 4;
        std::size_t length = payload + 2;
        out += '\xFF';
        out += '\xFE';
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
        out.append(payload, 'x');
        missing -= payload + 4;
    }
    out.append(jpeg, 2, std::string::npos);
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * values.size() + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: upload_load PORT PATH FIELD FILE CLIENTS UPLOADS [--pad-to BYTES] "
                     "[--max-seconds S]\n";
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string path = argv[2];
    std::string field = argv[3];
    std::string file = argv[4];
    int clients = std::max(1, std::atoi(argv[5]));
    int uploads = std::max(1, std::atoi(argv[6]));
    std::size_t pad_to = 0;
    double max_seconds = 120;
    for (int i = 7; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--pad-to")
            pad_to = std::strtoull(argv[i + 1], nullptr, 10);
        else if (opt == "--max-seconds")
            max_seconds = std::atof(argv[i + 1]);
    }

    std::string content;
    try {
        content = read_file(file);
        if (pad_to) content = pad_jpeg(content, pad_to);
    } catch (const std::exception& e) {
        std::cerr << "upload_load: " << e.what() << "\n";
        return 1;
    }
    const std::string name = file.substr(file.find_last_of('/') + 1);
    const testing_support::Multipart form =
        testing_support::multipart({{field, content, name, "image/jpeg"}});
    const std::string& body = form.body;
    const std::string& content_type = form.content_type;
    std::string().swap(content);

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::vector<double> latencies;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(max_seconds));

    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            // The client sends the head and the body in separate writes: with
            // Nagle's algorithm the body waits for the acknowledgement of the
            // head, which the server delays by about 40 ms.
            client.set_tcp_nodelay(true);
            client.set_read_timeout(120, 0);
            client.set_write_timeout(120, 0);
            while (next.fetch_add(1) < uploads && Clock::now() < deadline) {
                auto t0 = Clock::now();
                // Written from the body made above, without the copy that
                // the client makes of a body given as a string.
                auto res = client.Post(
                    path.c_str(), body.size(),
                    [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        return sink.write(body.data() + offset, length);
                    },
                    content_type.c_str());
                auto t1 = Clock::now();
                if (!res || res->status != 201) {
                    ++failed;
                    std::lock_guard lock(mutex);
                    std::cerr << "upload_load: "
                              << (res ? "status " + std::to_string(res->status)
                                      : "no answer (" + httplib::to_string(res.error()) + ")")
                              << "\n";
                    continue;
                }
                std::lock_guard lock(mutex);
                latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d\t%zu\t%d\t%.2f\t%.2f\t%.1f\t%.1f\t%.1f\n", clients, latencies.size(),
                failed.load(), seconds, latencies.size() / seconds, percentile(latencies, 50),
                percentile(latencies, 95),
                latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    return failed == 0 ? 0 : 1;
}
