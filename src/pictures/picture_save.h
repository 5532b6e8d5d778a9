// Writing a picture into a folder that the user picked, under the first free
// numbered candidate of a sanitised name (filename_sanitiser::candidate_name).
// A candidate counts as taken when anything of that name exists, a dangling
// symbolic link included; the target is created exclusively, so a file that
// appears meanwhile is never overwritten and the next candidate is tried. A
// target that was created but could not be written completely is removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace fitloom::picture_save {

// Copies the regular file `source` into `dir`, keeping its modification and
// access times and its permission bits. Gives the name chosen. Throws
// std::runtime_error (or std::system_error) with a readable text; nothing is
// left behind when the source cannot be opened.
std::string copy_local(const std::filesystem::path& source, const std::filesystem::path& dir,
                       const std::string& name);

// Fetches `url` with a GET and writes its body into `dir` as it streams in. A
// status outside 200..299 throws before the target file is created. Gives the
// name chosen; throws on any failure of the transfer or the write.
std::string fetch_remote(const std::string& url, std::chrono::seconds timeout,
                         const std::filesystem::path& dir, const std::string& name);

}  // namespace fitloom::picture_save
