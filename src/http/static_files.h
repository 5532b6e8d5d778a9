// Files served from a folder, confined to it: no path that leads outside
// (through "..", an absolute part or a symbolic link) is ever opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace fitloom::http {

enum class Lookup { file, missing, refused };

struct Resolved {
    Lookup lookup = Lookup::missing;
    std::filesystem::path path;  // set when lookup == file
};

// Resolves a relative, already URL-decoded path inside `root`. `refused` when
// it leads outside the folder, names a folder or holds a NUL; `missing` when
// nothing of that name exists inside.
Resolved resolve_inside(const std::filesystem::path& root, std::string_view relative);

// Content type by the file's extension (application/octet-stream when unknown).
std::string content_type_for(const std::filesystem::path& path);

// A reply that streams the file.
Reply file_reply(const std::filesystem::path& path);

}  // namespace fitloom::http
