// Local image addresses ("/uploads/<subfolder>/<file name>") turned back into
// paths inside the uploads folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace fitloom::local_address {

// The file that a local address names: leading "/" removed, the rest split at
// each "/", the first segment (normally "uploads") dropped without comparing
// it, the remaining segments joined under `upload_folder` with "." and ".."
// resolved. nullopt when the result is not strictly inside the uploads folder,
// also once symbolic links are followed, or when the address holds a NUL.
std::optional<std::filesystem::path> resolve(std::string_view address,
                                             const std::filesystem::path& upload_folder);

}  // namespace fitloom::local_address
