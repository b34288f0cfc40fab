// How quickly a key press becomes a command: the real player on an X server of its own, twenty
// quick taps of keypad + and keypad - typed with xdotool, and for each the time from the reader's
// "key" line to the "command" line in the trace. The median is measured against one control tick
// (300 ms), the period at which the player looks at its keys:
//   ratio key_to_command <median delay / 300 ms>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KeyedPlayer.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTaps = 20;
constexpr double kTickMilliseconds = 300.0;

}  // namespace

int main() {
    lumetra::test::KeyedPlayer player(2);
    if (!player.Start("true", 60s) || !player.WaitForLine("keyboard", "x11", 0, 0s)) {
        std::fprintf(stderr, "key_to_command: the player did not start with the X11 reader\n");
        return 1;
    }
    std::vector<long long> delays;
    for (int i = 0; i < kTaps; ++i) {
        const bool up = i % 2 == 0;
        const std::size_t from = player.TraceSize();
        if (!player.Xdotool({"key", up ? "KP_Add" : "KP_Subtract"})) {
            std::fprintf(stderr, "key_to_command: xdotool failed\n");
            return 1;
        }
        const auto key = player.WaitForLine("key", up ? "Add" : "Subtract", from, 20s);
        const auto command =
            player.WaitForLine("command", up ? "VolumeUp" : "VolumeDown", from, 20s);
        if (!key || !command) {
            std::fprintf(stderr, "key_to_command: tap %d was not carried out\n", i + 1);
            return 1;
        }
        const auto lines = player.Trace();
        delays.push_back(lines[*command].ms - lines[*key].ms);
        // Taps fall at different moments of the tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + (i * 73) % 250));
    }
    player.Terminate();
    player.WaitExit(30s);
    std::sort(delays.begin(), delays.end());
    const double median = (delays[kTaps / 2 - 1] + delays[kTaps / 2]) / 2.0;
    std::printf("ratio key_to_command %.3f\n", median / kTickMilliseconds);
    return 0;
}
