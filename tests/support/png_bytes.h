// PNG files written byte by byte, for exact control over their chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

inline std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline void png_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, crc32(body));
}

// zlib stream of stored (uncompressed) deflate blocks.
inline std::string zlib_stored(const std::string& raw) {
    std::string out = "\x78\x01";
    std::size_t pos = 0;
    do {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        bool last = pos + n == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(n & 0xff));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xff));
        out.push_back(static_cast<char>((~n >> 8) & 0xff));
        out.append(raw, pos, n);
        pos += n;
    } while (pos < raw.size());
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(out, (b << 16) | a);
    return out;
}

// The signature and header of an 8-bit PNG of `colour_type` (2 RGB, 3 palette).
inline std::string png_start(int width, int height, char colour_type) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(width));
    put_be32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += '\x08';
    ihdr += colour_type;
    ihdr += std::string(3, '\0');
    png_chunk(out, "IHDR", ihdr);
    return out;
}

// The first bytes of an RGB PNG that claims `width` x `height` pixels.
inline std::string png_header_only(int width, int height) {
    std::string out = png_start(width, height, '\x02');
    png_chunk(out, "IDAT", zlib_stored(std::string(1000, '\0')));
    png_chunk(out, "IEND", "");
    return out;
}

}  // namespace testing_support
