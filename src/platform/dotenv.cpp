/*
 * Copies KEY=VALUE lines from a text file into the process environment, trimming blanks around key
 * and value and passing over lines with no "=" or no key.
 */
#include "platform/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace fitloom::dotenv {
namespace {

std::string strip(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool load(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        line = strip(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = strip(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = strip(line.substr(0, eq));
        std::string value = strip(line.substr(eq + 1));
        // The length check keeps a lone quote from counting as both ends. Quoted text keeps its "
        // #"; unquoted, a #b gives a, while a#b stays whole.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (auto hash = value.find(" #"); hash != std::string::npos) {
            value = strip(value.substr(0, hash));
        }
        if (key.empty()) continue;
        // Without overwriting, the first of two lines for one key wins: A=1 then A=2 leaves 1.
        setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
    }
    return true;
}

}  // namespace fitloom::dotenv
