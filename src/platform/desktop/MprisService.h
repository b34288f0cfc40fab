#pragma once
// Desktop control over the session bus: the player as an MPRIS2 media player
// (org.mpris.MediaPlayer2.lumetra at /org/mpris/MediaPlayer2, with the interfaces
// org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player), so that media keys, the desktop's
// sound menu, phone remotes and command-line clients steer it. Requests reach the target on the
// GUI thread from the event loop (also nested, while a handler runs pending events); the state is
// published as the target describes it.

#include <memory>
#include <string_view>

#include "platform/desktop/DesktopControl.h"

namespace lumetra::platform {

class MprisService final : public DesktopControl {
  public:
    static constexpr std::string_view kBusName = "org.mpris.MediaPlayer2.lumetra";
    static constexpr std::string_view kObjectPath = "/org/mpris/MediaPlayer2";

    // Publishes `target` (which must outlive this object) on the session bus. Never throws:
    // without a session bus (a console, CI), or when another program holds the name, desktop
    // control stays off, the trace says why, and the player goes on without it. Needs a
    // QCoreApplication.
    explicit MprisService(DesktopTarget& target);
    // Gives the name up and takes the object off the bus.
    ~MprisService() override;
    MprisService(const MprisService&) = delete;
    MprisService& operator=(const MprisService&) = delete;

    // Whether the player is on the bus under its name.
    bool On() const;

    void StateChanged() override;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra::platform
