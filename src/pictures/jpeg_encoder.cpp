#include "pictures/jpeg_encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

namespace fitloom::jpeg_encoder {
namespace {

// libjpeg reports a failure by calling error_exit, which must not return;
// ours jumps back to the entry point that made the call (see `checked`).
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jump_on_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (none are expected while encoding) are not printed.
void ignore_message(j_common_ptr) {}

// Writes the file straight into a string that grows as needed.
struct Destination {
    jpeg_destination_mgr base;
    std::string* file;
};

Destination& destination_of(j_compress_ptr info) {
    return *reinterpret_cast<Destination*>(info->dest);
}

void start_file(j_compress_ptr info) {
    Destination& d = destination_of(info);
    d.base.next_output_byte = reinterpret_cast<JOCTET*>(d.file->data());
    d.base.free_in_buffer = d.file->size();
}

// Called when the string is full: doubles it. This runs inside libjpeg, so
// running out of memory is reported the way libjpeg reports it.
boolean grow_file(j_compress_ptr info) {
    Destination& d = destination_of(info);
    const std::size_t used = d.file->size();
    bool grown = true;
    try {
        d.file->resize(used * 2);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) {
        info->err->msg_code = JERR_OUT_OF_MEMORY;
        (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
    }
    d.base.next_output_byte = reinterpret_cast<JOCTET*>(d.file->data() + used);
    d.base.free_in_buffer = d.file->size() - used;
    return TRUE;
}

void end_file(j_compress_ptr info) {
    Destination& d = destination_of(info);
    d.file->resize(d.file->size() - d.base.free_in_buffer);
}

}  // namespace

struct Encoder::State {
    jpeg_compress_struct info{};
    ErrorManager errors{};
    std::string file;
    Destination destination{};
    bool created = false;
    int bands = 3;
    JDIMENSION rows_in = 0;  // rows taken from the caller
    std::vector<JSAMPROW> row_pointers;
    // Grey pictures go in as raw YCbCr: the grey rows are the Y plane, and
    // both colour planes are all 128, which is exactly what RGB with three
    // equal bands converts to. Rows wait here until a block row (8) is full.
    std::size_t padded_width = 0;  // a whole number of 8x8 blocks
    std::vector<std::uint8_t> luma;
    int luma_rows = 0;
    std::vector<std::uint8_t> neutral;  // one row of 128
    void flush_luma(int rows);
};

namespace {

// Runs `step`, which calls into libjpeg and holds nothing that needs a
// destructor, and turns a failure inside it into EncodeError. The jump lands
// in this frame, which is still live while `step` runs.
template <class Step>
void checked(jpeg_compress_struct& info, ErrorManager& errors, Step&& step) {
    if (setjmp(errors.jump)) {
        std::string text = errors.message;
        jpeg_abort_compress(&info);
        throw EncodeError("cannot encode picture: " + text);
    }
    step();
}

}  // namespace

Encoder::Encoder(const Options& options) : state_(std::make_unique<State>()) {
    if (options.width <= 0 || options.height <= 0) {
        throw EncodeError("cannot encode picture: empty picture");
    }
    if (options.bands != 1 && options.bands != 3) {
        throw EncodeError("cannot encode picture: " + std::to_string(options.bands) + " bands");
    }
    State& s = *state_;
    s.bands = options.bands;
    s.info.err = jpeg_std_error(&s.errors.base);
    s.errors.base.error_exit = &jump_on_error;
    s.errors.base.output_message = &ignore_message;
    if (setjmp(s.errors.jump)) {
        throw EncodeError(std::string("cannot encode picture: ") + s.errors.message);
    }
    jpeg_create_compress(&s.info);
    s.created = true;
    checked(s.info, s.errors, [&] {
        // About a byte a pixel at this quality; the string grows if needed.
        s.file.resize(static_cast<std::size_t>(options.width) *
                          static_cast<std::size_t>(options.height) +
                      4096);
        s.destination.file = &s.file;
        s.destination.base.init_destination = &start_file;
        s.destination.base.empty_output_buffer = &grow_file;
        s.destination.base.term_destination = &end_file;
        s.info.dest = &s.destination.base;
        s.info.image_width = static_cast<JDIMENSION>(options.width);
        s.info.image_height = static_cast<JDIMENSION>(options.height);
        s.info.input_components = 3;
        s.info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&s.info);
        jpeg_set_quality(&s.info, options.quality, TRUE);
        // 4:4:4: every component at full resolution.
        for (int c = 0; c < s.info.num_components; ++c) {
            s.info.comp_info[c].h_samp_factor = 1;
            s.info.comp_info[c].v_samp_factor = 1;
        }
        s.info.raw_data_in = s.bands == 1 ? TRUE : FALSE;
        jpeg_start_compress(&s.info, TRUE);
    });
    if (s.bands == 1) {
        s.padded_width =
            (static_cast<std::size_t>(options.width) + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
        s.luma.resize(s.padded_width * DCTSIZE);
        s.neutral.assign(s.padded_width, 128);
    }
}

Encoder::~Encoder() {
    if (state_->created) jpeg_destroy_compress(&state_->info);
}

// Hands the block row waiting in `luma` to libjpeg: its first `rows` rows,
// the last of them repeated below (as libjpeg does at the bottom edge).
void Encoder::State::flush_luma(int rows) {
    JSAMPROW y[DCTSIZE], cb[DCTSIZE], cr[DCTSIZE];
    for (int i = 0; i < DCTSIZE; ++i) {
        y[i] = luma.data() + static_cast<std::size_t>(std::min(i, rows - 1)) * padded_width;
        cb[i] = cr[i] = neutral.data();
    }
    JSAMPARRAY planes[3] = {y, cb, cr};
    bool stalled = false;
    checked(info, errors,
            [&] { stalled = jpeg_write_raw_data(&info, planes, DCTSIZE) != DCTSIZE; });
    if (stalled) throw EncodeError("cannot encode picture: the encoder took no rows");
    luma_rows = 0;
}

void Encoder::write_rows(const std::uint8_t* rows, int count, std::size_t stride) {
    State& s = *state_;
    if (count <= 0) return;
    if (s.rows_in + static_cast<JDIMENSION>(count) > s.info.image_height) {
        throw EncodeError("cannot encode picture: more rows than the picture has");
    }
    s.rows_in += static_cast<JDIMENSION>(count);
    const std::size_t width = s.info.image_width;
    if (s.bands == 1) {
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* grey = rows + static_cast<std::size_t>(i) * stride;
            std::uint8_t* row =
                s.luma.data() + static_cast<std::size_t>(s.luma_rows) * s.padded_width;
            std::memcpy(row, grey, width);
            // The right edge repeats the last column, as libjpeg does.
            std::memset(row + width, grey[width - 1], s.padded_width - width);
            if (++s.luma_rows == DCTSIZE) s.flush_luma(DCTSIZE);
        }
        return;
    }
    s.row_pointers.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        s.row_pointers[static_cast<std::size_t>(i)] =
            const_cast<JSAMPROW>(rows + static_cast<std::size_t>(i) * stride);
    }
    bool stalled = false;
    checked(s.info, s.errors, [&] {
        JDIMENSION done = 0;
        while (done < static_cast<JDIMENSION>(count)) {
            JDIMENSION step = jpeg_write_scanlines(&s.info, s.row_pointers.data() + done,
                                                   static_cast<JDIMENSION>(count) - done);
            if (step == 0) {
                stalled = true;  // a memory destination never suspends
                return;
            }
            done += step;
        }
    });
    if (stalled) throw EncodeError("cannot encode picture: the encoder took no rows");
}

std::string Encoder::finish() {
    State& s = *state_;
    if (s.rows_in != s.info.image_height) {
        throw EncodeError("cannot encode picture: " +
                          std::to_string(s.info.image_height - s.rows_in) + " rows missing");
    }
    if (s.luma_rows > 0) s.flush_luma(s.luma_rows);
    checked(s.info, s.errors, [&] { jpeg_finish_compress(&s.info); });
    return std::move(s.file);
}

}  // namespace fitloom::jpeg_encoder
