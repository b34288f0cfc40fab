#pragma once
// Time as the logic sees it, so that tests neither wait nor depend on the time of day.

#include <cstdint>

namespace lumetra::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since local midnight (seeds the shuffle).
    virtual std::uint32_t MillisecondsSinceMidnight() const = 0;
    // Blocks the calling thread (the player's announcements wait on the GUI thread on purpose).
    virtual void Sleep(int milliseconds) = 0;
};

// The real clock.
Clock& SystemClock();

}  // namespace lumetra::platform
