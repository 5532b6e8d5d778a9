// Files the studio stores (pictures, reference photos) appear whole or not at
// all: the bytes go to a temporary name in the same folder, which is renamed
// to the file's name once everything is written, and removed after any
// failure (a full disk, a write error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fitloom::stored_file {

// Writes `bytes` as `path` (replacing a file of that name). Throws
// std::system_error naming the file; nothing of the new file is left then.
void write(const std::filesystem::path& path, std::string_view bytes);

// Bytes that an unprivileged writer can still add to the file system holding
// `path`; nullopt when that cannot be told.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The whole of a stored file. Throws std::system_error naming the file when it
// cannot be opened or read.
std::string read(const std::filesystem::path& path);

}  // namespace fitloom::stored_file
