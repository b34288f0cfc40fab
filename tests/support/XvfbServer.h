#pragma once
// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd), so tests
// running side by side never meet, ended with the object. It keeps its state (a keyboard layout
// set with setxkbmap) when its last client leaves.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace lumetra::test {

class XvfbServer {
  public:
    // Starts Xvfb and waits up to `limit` for it to name its display.
    explicit XvfbServer(std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":<n>", or empty when the server did not come up.
    const std::string& Display() const { return display_; }

    // Ends the server now (as a crash of the display would), and waits for it to be gone.
    void Stop();

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace lumetra::test
