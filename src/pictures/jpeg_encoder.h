// The libjpeg adapter: a baseline JPEG encoder fed row by row, so that a
// picture can be encoded while its later rows are still being computed.
// Its errors are mapped to ours here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace fitloom::jpeg_encoder {

// A failure reported by libjpeg (out of memory, rows beyond the picture).
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the stored pictures are: plain JFIF (no other metadata), three
// components at 4:4:4 (no chroma subsampling), standard Huffman tables.
struct Options {
    int width = 0;
    int height = 0;
    int quality = 95;
    // 3: rows of packed 8-bit RGB. 1: rows of 8-bit grey, stored as RGB with
    // three equal bands.
    int bands = 3;
};

// Encodes one picture into memory. Rows go in top to bottom; `finish` returns
// the file once every row is in.
class Encoder {
  public:
    explicit Encoder(const Options& options);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Takes `count` rows, the first at `rows`, each `stride` bytes after the
    // one before.
    void write_rows(const std::uint8_t* rows, int count, std::size_t stride);

    // The whole file. Throws when rows are missing.
    std::string finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fitloom::jpeg_encoder
