#pragma once
// A clock for tests of the logic: the time of day stands still (the shuffle's seed is always
// the same) and sleeping returns at once.

#include <cstdint>

#include "platform/clock/Clock.h"

namespace lumetra::test {

class StillClock final : public platform::Clock {
  public:
    explicit StillClock(std::uint32_t msSinceMidnight = 1234) : ms_(msSinceMidnight) {}
    std::uint32_t MillisecondsSinceMidnight() const override { return ms_; }
    void Sleep(int) override {}

  private:
    std::uint32_t ms_;
};

}  // namespace lumetra::test
