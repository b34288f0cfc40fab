#include "platform/clock/Clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace lumetra::platform {
namespace {

class SteadyClock : public Clock {
public:
    std::uint32_t MillisecondsSinceMidnight() const override {
        using namespace std::chrono;
        const auto now = system_clock::now();
        const std::time_t seconds = system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&seconds, &local);
        const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        return static_cast<std::uint32_t>((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) *
                                              1000 +
                                          ms);
    }
    void Sleep(int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

}  // namespace

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace lumetra::platform
