// Admission of pictures to decoding by their estimated decode memory, against
// one budget shared by every request (limits::kMaxDecodeBudgetBytes), and at
// most one picture per processor core at a time.
#pragma once

#include <cstdint>

namespace fitloom::pictures {

// The budget in bytes and the most pictures decoded at once, fixed at first use.
std::uint64_t decode_budget_bytes();
unsigned max_decodes_at_once();

// A picture's part of the budget, taken in the constructor (which waits until
// it fits) and given back in the destructor. `bytes` must not exceed the
// budget. A picture within its share (the budget divided by the pictures at
// once) goes ahead as soon as it fits, also past larger pictures that wait
// for room; larger ones are admitted in the order they came.
class DecodeTicket {
  public:
    explicit DecodeTicket(std::uint64_t bytes);
    ~DecodeTicket();
    DecodeTicket(const DecodeTicket&) = delete;
    DecodeTicket& operator=(const DecodeTicket&) = delete;

  private:
    std::uint64_t bytes_;
};

}  // namespace fitloom::pictures
