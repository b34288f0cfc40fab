#pragma once
// A PulseAudio sound server of the test's own, with a sink that plays into nothing: its socket,
// state and log in a folder of its own, ended by its process id. As root it only warns that it is
// not meant to run so, and serves all the same.

#include <filesystem>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TestSandbox.h"

namespace lumetra::test {

class PulseServer {
  public:
    // Starts the server and waits (up to 20 s) for its socket.
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool Running() const;
    // PULSE_SERVER for its clients: the same before and after a restart.
    std::string Address() const { return "unix:" + Socket().string(); }
    std::string Log() const;

    // Holds the server (SIGSTOP): it still accepts connections and answers nothing.
    bool Hold() const;
    // Lets a held server go on (SIGCONT).
    bool Release() const;
    // Ends the server without a word (SIGKILL), as a crash does.
    void Kill();
    // Starts it again on the same socket; waits for the socket as the constructor does.
    bool Restart();

    // What `pactl list sink-inputs` says of the streams on the server; empty when none (or when
    // pactl cannot reach it).
    std::string SinkInputs() const;

  private:
    std::filesystem::path Socket() const { return dir_ / "native"; }
    void Launch();

    TempDir dir_;
    std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace lumetra::test
