// Picture normalisation on arbitrary bytes: it either refuses them or gives a JPEG.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/image_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto jpeg = fitloom::image_utils::normalise_picture(
            std::string_view(reinterpret_cast<const char*>(data), size));
        if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
            static_cast<unsigned char>(jpeg[1]) != 0xD8)
            __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
