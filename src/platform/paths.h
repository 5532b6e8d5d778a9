// Where the program keeps its data and finds its resource files.
#pragma once

#include <filesystem>
#include <string_view>

namespace fitloom::paths {

inline constexpr std::string_view kAppName = "fitloom";

// The user's home directory ($HOME, else the password database).
std::filesystem::path home_dir();

// ~/.fitloom, created with its parents when missing (every time it is asked
// for); a folder it creates is open to its owner only (0700).
std::filesystem::path get_data_dir();

// ~/.fitloom/uploads, created with its parents when missing.
std::filesystem::path get_uploads_dir();

// BASE_DIR: the folder that holds sql/schema.sql and frontend/dist. From the
// source tree that is the repository (the program lives in build/); an
// installed program finds them under its data directory.
std::filesystem::path find_base_dir();

// The directory of the running executable.
std::filesystem::path executable_dir();

}  // namespace fitloom::paths
