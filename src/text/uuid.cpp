/*
 * Draws sixteen bytes from the kernel, fixes the version and variant bits and writes the result as
 * hexadecimal digits.
 */
#include "text/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace fitloom {
namespace {

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// carries on from `done`.
void fill_random(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
        }
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string random_hex_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    // Only the upper half changes: 0xab becomes 0x4b. With the two variant bits, 122 bits stay
    // random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (std::uint8_t b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    return hex;
}

}  // namespace fitloom
