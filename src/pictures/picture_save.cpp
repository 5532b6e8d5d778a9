/*
 * Writes picture bytes, read from a local file or streamed from the network, into a newly created
 * file whose name is settled by trying candidates in turn. Both entry points share Target, which
 * holds the descriptor and deletes the file on destruction unless commit succeeded, so an
 * exception at any step after creation cleans up by unwinding. Everything that needs the
 * descriptor must come before commit, which closes it.
 */
#include "pictures/picture_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/remote_picture.h"
#include "platform/limits.h"
#include "text/filename_sanitiser.h"

namespace fitloom::picture_save {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = std::size_t{64} << 10;

// Sole owner of a descriptor, with -1 meaning none; a move leaves -1 behind, so the same number is
// not closed twice.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Closes and reports the result, which for a written file can carry a late write error.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

[[noreturn]] void fail_errno(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// A target file, created exclusively, that removes itself unless committed.
class Target {
  public:
    Target(const fs::path& dir, const std::string& name) {
        for (unsigned n = 0; n < limits::kMaxSaveCandidates; ++n) {
            std::string candidate = filename_sanitiser::candidate_name(name, n);
            fs::path path = dir / candidate;
            std::error_code ec;
            if (fs::exists(fs::symlink_status(path, ec))) continue;
            // O_EXCL makes the creation itself the deciding test, as another process can take the
            // name after the check above. Mode 0600 keeps the file private while it is incomplete.
            int fd =
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                fd_ = Fd(fd);
                path_ = path;
                name_ = candidate;
                return;
            }
            if (errno == EEXIST) continue;
            fail_errno("Cannot create " + path.string(), errno);
        }
        throw std::runtime_error("No free file name for " + name + " in " + dir.string());
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        if (committed_) return;
        // Closes the descriptor before the removal, whose error is dropped because a destructor
        // must not throw.
        fd_ = Fd();
        std::error_code ec;
        fs::remove(path_, ec);
    }

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }

    void write(std::string_view bytes) {
        // write may accept only part of the bytes: if 40000 of 65536 go out, the next round sends
        // the remaining 25536.
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_errno("Cannot write " + path_.string(), errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit() {
        // A failed close leaves committed_ false, so the destructor still removes the file.
        if (fd_.close() != 0) fail_errno("Cannot write " + path_.string(), errno);
        committed_ = true;
    }

  private:
    Fd fd_;
    fs::path path_;
    std::string name_;
    bool committed_ = false;
};

}  // namespace

std::string copy_local(const fs::path& source, const fs::path& dir, const std::string& name) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail_errno("Cannot open " + source.string(), errno);
    // Asks the open descriptor, not the path, so type, mode and times belong to the very file
    // being read. They are taken before the first read, which may change the access time.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail_errno("Cannot read " + source.string(), errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a file: " + source.string());

    Target target(dir, name);
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("Cannot read " + source.string(), errno);
        }
        if (n == 0) break;
        target.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // Replaces the 0600 from creation; unlike the mode given to open, this one is not reduced by
    // the umask. The mask 0777 drops set-user-ID, set-group-ID and sticky bits.
    if (::fchmod(target.fd(), st.st_mode & 0777) != 0)
        fail_errno("Cannot set the permissions of " + target.name(), errno);
    // Set after the last write, since each write would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(target.fd(), times) != 0)
        fail_errno("Cannot set the times of " + target.name(), errno);
    target.commit();
    return target.name();
}

std::string fetch_remote(const std::string& url, std::chrono::seconds timeout, const fs::path& dir,
                         const std::string& name) {
    // Stays empty until the first callback creates the file, so fetch_picture must run that
    // callback once, before it delivers a chunk or returns. If the transfer throws later,
    // unwinding destroys the target and removes the partial file.
    std::optional<Target> target;
    net::fetch_picture(
        url, timeout, [&] { target.emplace(dir, name); },
        [&](std::string_view chunk) { target->write(chunk); });
    target->commit();
    return target->name();
}

}  // namespace fitloom::picture_save
