// Writes the pictures whose decoding holds the whole frame in memory, as
// small files: a 10000x10000 progressive JPEG, the same in CMYK, and an
// interlaced 16-bit RGBA PNG of that size.
//
//   hostile_pictures DIR
#include <cstdio>
#include <string>
#include <vips/vips8>

int main(int argc, char** argv) {
    if (argc != 2 || VIPS_INIT(argv[0])) {
        std::fprintf(stderr, "usage: hostile_pictures DIR\n");
        return 2;
    }
    using vips::VImage;
    const std::string dir = argv[1];
    try {
        const int side = 10000;
        VImage ramp = VImage::xyz(side, side).extract_band(0) / 40;  // soft bands compress well
        VImage rgb = ramp.bandjoin({ramp.rot90(), VImage::black(side, side) + 128})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        rgb.jpegsave((dir + "/progressive_10000.jpg").c_str(),
                     VImage::option()->set("interlace", true)->set("Q", 75));
        VImage cmyk = rgb.bandjoin(VImage::black(side, side) + 20)
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
        cmyk.jpegsave((dir + "/progressive_cmyk_10000.jpg").c_str(),
                      VImage::option()->set("interlace", true)->set("Q", 75));
        VImage rgba = (rgb.bandjoin(VImage::black(side, side) + 255) * 257)
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
        rgba.pngsave((dir + "/interlaced_rgba16_10000.png").c_str(),
                     VImage::option()->set("interlace", true)->set("compression", 9));
    } catch (const vips::VError& e) {
        std::fprintf(stderr, "hostile_pictures: %s\n", e.what());
        return 1;
    }
    return 0;
}
