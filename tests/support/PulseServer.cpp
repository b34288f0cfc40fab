#include "PulseServer.h"

#include <signal.h>

#include <chrono>
#include <system_error>

#include "platform/desktop/RunTool.h"

namespace lumetra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PulseServer::PulseServer() {
    Launch();
}

PulseServer::~PulseServer() = default;

void PulseServer::Launch() {
    std::error_code ignored;
    fs::remove(Socket(), ignored);
    program_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
            "--log-target=stderr", "--use-pid-file=no",
            "--load=module-null-sink sink_name=lumetra_test",
            "--load=module-native-protocol-unix socket=" + Socket().string() + " auth-anonymous=1"},
        dir_ / "pulse.log",
        std::vector<std::string>{"PULSE_RUNTIME_PATH=" + dir_.path().string(),
                                 "PULSE_STATE_PATH=" + (dir_ / "state").string()});
    WaitFor([&] { return fs::exists(Socket()); }, 20s);
}

bool PulseServer::Running() const {
    return program_ != nullptr && program_->Started() && fs::exists(Socket());
}

std::string PulseServer::Log() const {
    return fs::exists(dir_ / "pulse.log") ? ReadFile(dir_ / "pulse.log") : std::string();
}

bool PulseServer::Hold() const {
    return program_ != nullptr && program_->Signal(SIGSTOP);
}

bool PulseServer::Release() const {
    return program_ != nullptr && program_->Signal(SIGCONT);
}

void PulseServer::Kill() {
    if (program_ != nullptr)
        program_->Kill();
}

bool PulseServer::Restart() {
    Kill();
    Launch();
    return Running();
}

std::string PulseServer::SinkInputs() const {
    const platform::ToolRun run = platform::RunTool(
        {"env", "PULSE_SERVER=" + Address(), "pactl", "list", "sink-inputs"}, 10s);
    return run.Succeeded() ? run.output : std::string();
}

}  // namespace lumetra::test
