#pragma once
// Desktop control over the session bus: the player as an MPRIS2 media player
// (org.mpris.MediaPlayer2.lumetra at /org/mpris/MediaPlayer2, with the interfaces
// org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player), so that media keys, the desktop's
// sound menu, phone remotes and command-line clients steer it.
//
// The bus is served on a thread and a connection of its own, so that every call is answered at
// once, also while the GUI thread waits (the power-off and upgrade announcements) or works (a long
// disc scan): property reads from the state published last, requests by handing them to the GUI
// thread, where they reach the target from its event loop (also nested, while a handler runs
// pending events). The target is only ever used on the GUI thread.

#include <memory>
#include <string_view>

#include "platform/desktop/DesktopControl.h"

namespace lumetra::platform {

class MprisService final : public DesktopControl {
  public:
    static constexpr std::string_view kBusName = "org.mpris.MediaPlayer2.lumetra";
    static constexpr std::string_view kObjectPath = "/org/mpris/MediaPlayer2";

    // Publishes `target` (which must outlive this object) on the session bus, without waiting
    // for the bus: the connection is made on a thread of its own and the name asked for
    // asynchronously, so a bus that does not answer holds up nothing; desktop control comes on
    // (trace `desktop on`) once the bus has given the name, from the GUI thread's event loop.
    // Never throws: without a session bus (a console, CI; said at once), a bus that never
    // answers, or when another program holds the name, desktop control stays off, the trace says
    // why, and the player goes on without it. Needs a QCoreApplication; to be made on the GUI
    // thread.
    explicit MprisService(DesktopTarget& target);
    // Gives the name up (waiting for the bus a fraction of a second at most: closing the
    // connection gives it up anyway), takes the object off the bus and ends the bus thread.
    // Requests not yet handed to the target are dropped.
    ~MprisService() override;
    MprisService(const MprisService&) = delete;
    MprisService& operator=(const MprisService&) = delete;

    // Whether the player is on the bus under its name (false until the bus has given it).
    bool On() const;

    void StateChanged() override;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra::platform
