// One studio window per data folder: the window's copy holds a lock on a file
// in the folder for as long as it runs. A second copy would follow the same
// tasks twice and take the remembered window port, whose page storage holds
// the interface's choices.
#pragma once

#include <filesystem>
#include <optional>

namespace fitloom::platform {

class InstanceLock {
  public:
    // The lock on `file`, or nothing when another process holds it. Throws
    // std::system_error when the file cannot be opened.
    static std::optional<InstanceLock> take(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace fitloom::platform
