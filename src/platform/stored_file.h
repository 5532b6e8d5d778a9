// Files the studio stores (pictures, reference photos) appear whole or not at
// all: the bytes go to a temporary name in the same folder, which is renamed
// to the file's name once everything is written, and removed after any
// failure (a full disk, a write error).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fitloom::stored_file {

// Writes `bytes` as `path` (replacing a file of that name). Throws
// std::system_error naming the file; nothing of the new file is left then.
void write(const std::filesystem::path& path, std::string_view bytes);

// The whole of a stored file. Throws std::system_error naming the file when it
// cannot be opened or read.
std::string read(const std::filesystem::path& path);

}  // namespace fitloom::stored_file
