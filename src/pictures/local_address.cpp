/*
 * Turns an address into a path under the upload folder in two passes: the text is joined and
 * normalised first, then both that path and the folder are resolved on disk. strictly_inside
 * judges each pass, so an address that climbs out through ".." or through a link gives nullopt, as
 * does a failed lookup on disk.
 */
#include "pictures/local_address.h"

#include <iterator>
#include <system_error>

namespace fitloom::local_address {
namespace {

namespace fs = std::filesystem;

// True when `inner` lies below `outer`; both lexically normal and absolute.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin(), oe = outer.end();
    auto i = inner.begin(), ie = inner.end();
    // A trailing "" element (from a trailing separator) is not a segment.
    if (oe != o && std::prev(oe)->empty()) --oe;
    // Whole elements are compared, not characters, so /srv/up2 does not count as inside /srv/up.
    for (; o != oe; ++o, ++i) {
        if (i == ie || *i != *o) return false;
    }
    for (; i != ie; ++i) {
        if (!i->empty()) return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> resolve(std::string_view address, const fs::path& upload_folder) {
    if (address.find('\0') != std::string_view::npos) return std::nullopt;
    while (!address.empty() && address.front() == '/') address.remove_prefix(1);

    fs::path base = fs::absolute(upload_folder).lexically_normal();
    fs::path joined = base;
    bool first = true;
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t slash = address.find('/', start);
        std::size_t end = slash == std::string_view::npos ? address.size() : slash;
        std::string_view segment = address.substr(start, end - start);
        // Empty segments are skipped: with the folder /srv/up, "uploads/a//../b.png" joins to
        // /srv/up/a/../b.png and normalises to /srv/up/b.png.
        if (!first && !segment.empty()) joined /= std::string(segment);
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    fs::path normal = joined.lexically_normal();
    if (!strictly_inside(normal, base)) return std::nullopt;

    // Symbolic links must not lead out of the folder either.
    std::error_code ec;
    // The folder is resolved too, since it may itself lie behind a link; weakly_canonical accepts
    // a tail that does not exist.
    fs::path real_base = fs::weakly_canonical(base, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::weakly_canonical(normal, ec);
    if (ec) return std::nullopt;
    if (!strictly_inside(real.lexically_normal(), real_base.lexically_normal()))
        return std::nullopt;
    return normal;
}

}  // namespace fitloom::local_address
