#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fitloom::paths {

namespace fs = std::filesystem;

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("cannot determine the home directory");
}

fs::path get_data_dir() {
    fs::path dir = home_dir() / ("." + std::string(kAppName));
    // The library is the user's own (photos of people, their names and
    // prompts): a folder made here is closed to the other users of the
    // machine, whatever the mode of the home directory.
    if (fs::create_directories(dir))
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
}

fs::path get_uploads_dir() {
    fs::path dir = get_data_dir() / "uploads";
    fs::create_directories(dir);
    return dir;
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

fs::path find_base_dir() {
    fs::path exe_dir = executable_dir();
    std::vector<fs::path> candidates = {exe_dir.parent_path(), exe_dir,
                                        fs::path(FITLOOM_INSTALL_DATA_DIR),
                                        exe_dir.parent_path() / "share" / kAppName};
    std::error_code ec;
    for (const auto& dir : candidates) {
        if (fs::is_regular_file(dir / "sql" / "schema.sql", ec)) return dir;
    }
    return exe_dir.parent_path();
}

}  // namespace fitloom::paths
