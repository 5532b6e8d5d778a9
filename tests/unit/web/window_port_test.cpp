// The window's port is kept between starts, so that the interface's stored
// choices (which belong to the page's address) survive a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "web/app.h"

namespace {

using fitloom::web::window_port;
using testing_support::read_file;
using testing_support::TempDir;

// Listens on 127.0.0.1:port for as long as it lives.
class Listener {
  public:
    explicit Listener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets bind succeed while old connections on the same port are still winding down.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // listen runs only if bind succeeded. The outcome is kept for ok(), because a constructor
        // cannot use the ASSERT macros, which return from the function.
        ok_ =
            bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    }
    ~Listener() { close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// std::stoi throws when the file holds no number, so a port that was not written fails the test.
int stored(const TempDir& dir) {
    return std::stoi(read_file(dir.path() / "window-port"));
}

TEST(WindowPort, IsKeptWhileFreeAndReplacedOtherwise) {
    TempDir dir;
    auto file = dir.path() / "window-port";

    int first = window_port(file);
    EXPECT_GE(first, 10000);
    EXPECT_LE(first, 20000);
    EXPECT_EQ(stored(dir), first);
    EXPECT_EQ(window_port(file), first) << "a free remembered port is used again";

    {
        // Holds the remembered port until the block ends, which forces window_port to choose and
        // store another.
        Listener busy(first);
        ASSERT_TRUE(busy.ok());
        int second = window_port(file);
        EXPECT_NE(second, first) << "a port in use is never chosen";
        EXPECT_EQ(stored(dir), second);
    }

    // None of these texts is a usable port: some are not numbers, and 80, 65000 and -1 lie outside
    // 10000 to 20000. Each must be replaced in the file too.
    for (const char* text : {"", "not a number", "80", "65000", "-1"}) {
        std::ofstream(file, std::ios::trunc) << text;
        int port = window_port(file);
        EXPECT_GE(port, 10000) << text;
        EXPECT_LE(port, 20000) << text;
        EXPECT_EQ(stored(dir), port) << text;
    }
    // No temporary file may remain beside the port file after all these writes.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "window-port.tmp"));
}

}  // namespace
