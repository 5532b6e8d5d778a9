/*
 * Holds back decoding until both a processor slot and enough of a shared memory budget are free.
 * One process-wide set of counters, guarded by a mutex, is charged when a DecodeTicket is built
 * and credited when it is destroyed, and each change wakes the waiting constructors to test again.
 * A ticket must therefore live as long as the decoding it pays for.
 */
#include "pictures/decode_budget.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/limits.h"
#include "platform/logging.h"

namespace fitloom::pictures {
namespace {

std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t chosen_budget() {
    if (const char* text = std::getenv("FITLOOM_DECODE_BUDGET_MIB"); text && *text) {
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(text, &end, 10);
        // The bound keeps the product under 2^60, so it fits 64 bits; it also turns away a value
        // such as -5, which strtoull wraps to a huge number.
        if (end && *end == '\0' && mib > 0 && mib < (1ull << 40)) return mib * 1024u * 1024u;
        logging::get("pictures.decode_budget")
            ->warn("FITLOOM_DECODE_BUDGET_MIB is not a whole number of MiB: '{}'", text);
    }
    const std::uint64_t share = physical_memory() / limits::kDecodeBudgetShareOfMemory;
    return share == 0 ? limits::kMaxDecodeBudgetBytes
                      : std::min(share, limits::kMaxDecodeBudgetBytes);
}

// The budget's books: what the admitted pictures hold, and the order of the
// larger pictures that wait.
struct Gate {
    const std::uint64_t budget = chosen_budget();
    // hardware_concurrency may return 0; at least one slot keeps the division for `share` defined.
    const unsigned slots = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t share = budget / slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t used = 0;
    unsigned running = 0;
    std::uint64_t next_large = 0;  // the number the next larger picture draws
    std::uint64_t large_turn = 0;  // the number of the larger picture whose turn it is
};

Gate& gate() {
    static Gate instance;
    return instance;
}

}  // namespace

std::uint64_t decode_budget_bytes() {
    return gate().budget;
}

unsigned max_decodes_at_once() {
    return gate().slots;
}

DecodeTicket::DecodeTicket(std::uint64_t bytes) : bytes_(bytes) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    auto fits = [&] { return g.running < g.slots && g.used + bytes_ <= g.budget; };
    // With a budget of 800 and 8 slots the share is 100: a picture of 60 waits only for a slot and
    // room, one of 300 also draws a number and waits for its turn.
    if (bytes_ <= g.share) {
        g.changed.wait(lock, fits);
    } else {
        const std::uint64_t number = g.next_large++;
        g.changed.wait(lock, [&] { return g.large_turn == number && fits(); });
        ++g.large_turn;
    }
    g.used += bytes_;
    ++g.running;
    // The next larger picture may fit in what is left.
    g.changed.notify_all();
}

DecodeTicket::~DecodeTicket() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.used -= bytes_;
        --g.running;
    }
    // Waiters test different conditions, so waking just one could pick a picture that still cannot
    // go.
    g.changed.notify_all();
}

}  // namespace fitloom::pictures
