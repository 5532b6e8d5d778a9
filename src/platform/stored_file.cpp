/*
 * Writes and reads whole files and measures free space, each in a self-contained call without
 * shared state. In write, a system call that fails once the temporary file exists goes through one
 * local handler that closes, unlinks and throws, so the rename is reached only with complete
 * contents.
 */
#include "platform/stored_file.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace fitloom::stored_file {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    // Taking the error as an argument saves errno before close and unlink can overwrite it.
    auto fail = [&](int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(error ? error : EIO, std::generic_category(),
                                "cannot write " + path.string());
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The permissions a file created with the usual umask gets.
    if (::fchmod(fd, 0644) != 0) fail(errno);
    int closed = ::close(fd);
    // The descriptor is given up even when close fails, so fail must not close it again.
    fd = -1;
    if (closed != 0) fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno);
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
    struct statvfs fs_info {};
    if (::statvfs(path.c_str(), &fs_info) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize bytes: 1,000 units of 4,096 are 4,096,000 bytes. The cast
    // comes first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                "cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return bytes;
}

}  // namespace fitloom::stored_file
