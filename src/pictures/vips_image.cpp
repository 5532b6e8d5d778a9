#include "pictures/vips_image.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pictures/standby_threads.h"
#include "platform/logging.h"

namespace fitloom::vips_image {
namespace {

// Loader families that outside bytes may reach; every other loader that the
// installed libvips carries (SVG, PDF, TIFF, HEIF, ImageMagick, ...) is blocked.
struct AcceptedLoader {
    const char* type_name;
    Format format;
};
constexpr AcceptedLoader kAcceptedLoaders[] = {
    {"VipsForeignLoadJpeg", Format::jpeg},
    {"VipsForeignLoadPng", Format::png},
    {"VipsForeignLoadWebp", Format::webp},
    {"VipsForeignLoadNsgif", Format::gif},
};

// Threads that compute one picture (compute_rows, and the library's own
// workers): resampling a stored-size picture gains nothing beyond this (6 or
// 8 were slower on the greyscale photo of the benchmarks).
constexpr unsigned kMaxWorkers = 4;

// Lines decoded per step of decode_alongside.
constexpr int kDecodeStripLines = 64;

// Lines computed per step of compute_rows: two rows of 8x8 blocks, so that a
// JPEG encoder fed with them never waits for a partial block row.
constexpr int kComputeStripLines = 16;

// The library's text for the failure, on one line and of bounded length.
std::string tidy_message(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    constexpr std::size_t kMaxLength = 300;
    if (text.size() > kMaxLength) text.resize(kMaxLength);
    return text.empty() ? std::string("image operation failed") : text;
}

// The library's own warnings (a damaged tile, a corrupt chunk) go to our log
// instead of standard error; the failures that matter reach callers as errors.
void log_library_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                         gpointer) {
    static auto log = logging::get("pictures.vips_image");
    const char* text = message ? message : "";
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        log->error("{}: {}", domain ? domain : "VIPS", text);
    } else {
        log->debug("{}: {}", domain ? domain : "VIPS", text);
    }
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("fitloom")) {
            std::string text = vips_error_buffer();
            vips_error_clear();
            throw VipsError("cannot start the image library: " + tidy_message(text));
        }
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
                          &log_library_message, nullptr);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const auto& loader : kAcceptedLoaders) {
            vips_operation_block_set(loader.type_name, FALSE);
        }
        // No operation cache: results are never shared between calls (the
        // input buffers are borrowed), and memory stays bounded.
        vips_cache_set_max(0);
        // Workers per picture, also the number of compute_rows threads.
        // Decoders never run on them (see decode_alongside), only the steps
        // after decoding.
        vips_concurrency_set(
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers)));
    });
}

void rethrow_vips_error(const vips::VError& error) {
    std::string text = error.what();
    vips_error_clear();
    throw VipsError(tidy_message(std::move(text)));
}

Format sniff(std::string_view bytes) {
    init();
    const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!name) {
        vips_error_clear();
        return Format::unknown;
    }
    // The search also reports blocked loaders; only ours count.
    GType type = g_type_from_name(name);
    for (const auto& loader : kAcceptedLoaders) {
        if (g_type_is_a(type, g_type_from_name(loader.type_name))) return loader.format;
    }
    return Format::unknown;
}

vips::VImage open_buffer(std::string_view bytes, vips::VOption* options) {
    if (!options) options = vips::VImage::option();
    options->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
    return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
}

namespace {

// A region of one thread on `image`; null when the library could not make one.
using Region = std::unique_ptr<VipsRegion, void (*)(VipsRegion*)>;
Region region_of(const vips::VImage& image) {
    return Region(vips_region_new(image.get_image()), [](VipsRegion* r) { g_object_unref(r); });
}

// A memory picture of `image`'s size and layout, ready for its lines.
vips::VImage memory_picture_of(const vips::VImage& image) {
    vips::VImage out(vips_image_new_memory());
    if (vips_image_pipelinev(out.get_image(), VIPS_DEMAND_STYLE_THINSTRIP, image.get_image(),
                             nullptr) ||
        vips_image_write_prepare(out.get_image())) {
        throw vips::VError();
    }
    return out;
}

// Pulls every pixel of `image` into `out` in the calling thread, one strip at
// a time from the top, calling `strip_done(rows)` after each strip with the
// number of rows now in `out`; stops early when that returns false.
template <class StripDone>
void decode_into(const vips::VImage& image, const vips::VImage& out, StripDone&& strip_done) {
    Region region = region_of(image);
    if (!region) throw vips::VError();
    // With several workers a decode error can be lost; here every request
    // comes from this one thread, in order, and its failure is returned to us.
    const int width = image.width(), height = image.height();
    const std::size_t line = VIPS_IMAGE_SIZEOF_LINE(out.get_image());
    for (int top = 0; top < height; top += kDecodeStripLines) {
        VipsRect strip{0, top, width, std::min(kDecodeStripLines, height - top)};
        if (vips_region_prepare(region.get(), &strip)) throw vips::VError();
        // Straight into the memory picture's pixels: nothing but our own
        // readers looks at it, so the library's bookkeeping per line
        // (vips_image_write_line) is not needed.
        for (int y = strip.top; y < strip.top + strip.height; ++y) {
            std::memcpy(VIPS_IMAGE_ADDR(out.get_image(), 0, y),
                        VIPS_REGION_ADDR(region.get(), 0, y), line);
        }
        if (!strip_done(strip.top + strip.height)) return;
    }
}

// How far the decoding thread has come, shared with the readers of the rows.
struct DecodeProgress {
    std::mutex mutex;
    std::condition_variable changed;
    int rows = 0;          // rows of `decoded` that hold their pixels
    bool stopped = false;  // no more rows will come
    VipsImage* decoded = nullptr;
};

// Fills a region of the growing picture from the decoded rows, once they are
// there; fails when the decoder stopped before them.
int serve_decoded_rows(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* progress = static_cast<DecodeProgress*>(a);
    const VipsRect& rect = out->valid;
    const int needed = rect.top + rect.height;
    {
        std::unique_lock lock(progress->mutex);
        progress->changed.wait(lock, [&] { return progress->rows >= needed || progress->stopped; });
        if (progress->rows < needed) {
            vips_error("fitloom", "%s", "the picture was not decoded");
            return -1;
        }
    }
    const std::size_t line = VIPS_IMAGE_SIZEOF_PEL(progress->decoded) * rect.width;
    for (int y = rect.top; y < needed; ++y) {
        std::memcpy(VIPS_REGION_ADDR(out, rect.left, y),
                    VIPS_IMAGE_ADDR(progress->decoded, rect.left, y), line);
    }
    return 0;
}

}  // namespace

std::string decode_alongside(const vips::VImage& image,
                             const std::function<std::string(const vips::VImage&)>& use) {
    DecodeProgress progress;
    vips::VImage decoded = memory_picture_of(image);
    progress.decoded = decoded.get_image();
    vips::VImage growing(vips_image_new());
    if (vips_image_pipelinev(growing.get_image(), VIPS_DEMAND_STYLE_THINSTRIP, decoded.get_image(),
                             nullptr) ||
        vips_image_generate(growing.get_image(), nullptr, &serve_decoded_rows, nullptr, &progress,
                            nullptr)) {
        throw vips::VError();
    }

    std::string result;
    std::exception_ptr failure;
    std::atomic<bool> use_failed{false};
    std::future<void> user;
    // The second thread starts once the first strip is decoded: building its
    // pipeline at the moment the decoder starts slows that start, and every
    // picture waits on the decoder.
    auto start_use = [&] {
        user = standby_threads::run([&] {
            try {
                result = guarded([&] { return use(growing); });
            } catch (...) {
                failure = std::current_exception();
                use_failed = true;
            }
            // The library's buffers of this thread go now, not when it ends.
            vips_thread_shutdown();
        });
    };
    {
        // However the decoding ends, the readers learn that no more rows
        // come, and the second thread is done before anything here goes.
        struct Finish {
            DecodeProgress& progress;
            std::future<void>& user;
            ~Finish() {
                {
                    std::lock_guard lock(progress.mutex);
                    progress.stopped = true;
                }
                progress.changed.notify_all();
                if (user.valid()) user.wait();
            }
        } finish{progress, user};

        // Every row is decoded even when `use` is done early (a resampler may
        // never read the last row): a damaged end must fail too.
        decode_into(image, decoded, [&](int rows) {
            {
                std::lock_guard lock(progress.mutex);
                progress.rows = rows;
            }
            progress.changed.notify_all();
            if (!user.valid()) start_use();
            return !use_failed.load();
        });
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

namespace {

// The strips of one compute_rows call, computed by several threads in any
// order and handed on in order.
struct StripBoard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> done;  // per strip: its rows are in `pixels`
    int next = 0;            // the first strip no thread has taken
    bool stop = false;       // the caller gave up: take no more strips
    std::string failure;     // the first error of a computing thread
};

// Computes strips of `image` into `pixels` (whole rows, `line` bytes each)
// until none is left, the caller stops, or a strip fails.
void compute_strips(const vips::VImage& image, std::uint8_t* pixels, std::size_t line,
                    StripBoard& board) {
    Region region = region_of(image);
    const int strips = static_cast<int>(board.done.size());
    for (;;) {
        int strip;
        {
            std::lock_guard lock(board.mutex);
            if (board.stop || !board.failure.empty() || board.next == strips) break;
            strip = board.next++;
        }
        const int top = strip * kComputeStripLines;
        VipsRect rect{0, top, image.width(), std::min(kComputeStripLines, image.height() - top)};
        if (!region || vips_region_prepare(region.get(), &rect)) {
            std::string text = tidy_message(vips_error_buffer());
            vips_error_clear();
            std::lock_guard lock(board.mutex);
            if (board.failure.empty()) board.failure = text;
            break;
        }
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            std::memcpy(pixels + static_cast<std::size_t>(y) * line,
                        VIPS_REGION_ADDR(region.get(), 0, y), line);
        }
        {
            std::lock_guard lock(board.mutex);
            board.done[static_cast<std::size_t>(strip)] = 1;
        }
        board.changed.notify_all();
    }
    region.reset();
    board.changed.notify_all();
}

}  // namespace

void compute_rows(const vips::VImage& image,
                  const std::function<void(const std::uint8_t*, int, std::size_t)>& take) {
    const std::size_t line = VIPS_IMAGE_SIZEOF_LINE(image.get_image());
    const int height = image.height();
    std::vector<std::uint8_t> pixels(line * static_cast<std::size_t>(height));
    StripBoard board;
    board.done.assign(
        static_cast<std::size_t>((height + kComputeStripLines - 1) / kComputeStripLines), 0);

    const int wanted = std::max(1, vips_concurrency_get());
    std::vector<std::future<void>> helpers;
    // However this ends, no helper is still at work when the pixels go.
    struct Join {
        StripBoard& board;
        std::vector<std::future<void>>& helpers;
        ~Join() {
            {
                std::lock_guard lock(board.mutex);
                board.stop = true;
            }
            for (auto& helper : helpers) helper.wait();
        }
    } join{board, helpers};
    for (int i = 0; i < wanted; ++i) {
        try {
            helpers.push_back(standby_threads::run([&] {
                compute_strips(image, pixels.data(), line, board);
                vips_thread_shutdown();
            }));
        } catch (const std::system_error&) {
            break;  // fewer helpers; with none, this thread computes alone
        }
    }
    if (helpers.empty()) compute_strips(image, pixels.data(), line, board);

    for (std::size_t strip = 0; strip < board.done.size(); ++strip) {
        {
            std::unique_lock lock(board.mutex);
            board.changed.wait(lock, [&] { return board.done[strip] || !board.failure.empty(); });
            if (!board.done[strip]) throw VipsError(board.failure);
        }
        const int top = static_cast<int>(strip) * kComputeStripLines;
        take(pixels.data() + static_cast<std::size_t>(top) * line,
             std::min(kComputeStripLines, height - top), line);
    }
}

}  // namespace fitloom::vips_image
