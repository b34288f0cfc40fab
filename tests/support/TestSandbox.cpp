#include "TestSandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace lumetra::test {
namespace {

struct Sandbox {
    fs::path root;
    pid_t owner = getpid();

    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "lumetra-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make sandbox");
        root = pattern;
        Set("HOME", root / "home");
        Set("XDG_CONFIG_HOME", root / "home/.config");
        Set("XDG_DATA_HOME", root / "home/.local/share");
        Set("XDG_CACHE_HOME", root / "home/.cache");
        Set("XDG_STATE_HOME", root / "home/.local/state");
        Set("XDG_RUNTIME_DIR", root / "runtime");
        chmod((root / "runtime").c_str(), 0700);
        setenv("LUMETRA_POWEROFF_COMMAND", "true", 1);
        unsetenv("LUMETRA_CDROM");
        unsetenv("LUMETRA_TRACE");
        // The user's own session bus is no place for a test's player (SessionBus gives a test one).
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Nor is the machine's system bus: a player there would mount the real USB sticks
        // through udisks2. A test that wants udisks2 points this at its double (UDisks2Double).
        setenv("DBUS_SYSTEM_BUS_ADDRESS",
               ("unix:path=" + (root / "no-system-bus").string()).c_str(), 1);
        // Each sandbox has an empty cache, so every program started in it would scan all of
        // GStreamer's plugins anew: seconds on a busy machine, enough to push a player past a
        // test's bound. The tests share one registry instead; GStreamer writes it to a
        // temporary file and renames it into place, so side-by-side tests cannot tear it.
        setenv("GST_REGISTRY", LUMETRA_TEST_GST_REGISTRY, 1);
        // A test that lets a program choose its audio output must not leave a sound server
        // behind: PulseAudio's client starts one for a user (never for root) when none runs.
        fs::create_directories(root / "home/.config/pulse");
        std::ofstream(root / "home/.config/pulse/client.conf") << "autospawn = no\n";
    }
    ~Sandbox() {
        // Child processes that inherit the sandbox must not remove it under their parent.
        if (getpid() != owner)
            return;
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    static void Set(const char* name, const fs::path& dir) {
        fs::create_directories(dir);
        setenv(name, dir.c_str(), 1);
    }
};

Sandbox& TheSandbox() {
    static Sandbox sandbox;
    return sandbox;
}

// Runs before main(), so even static objects of the tests see the sandbox.
const bool kSandboxReady = (TheSandbox(), true);

}  // namespace

const fs::path& SandboxRoot() {
    return TheSandbox().root;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = SandboxRoot() / ("tmp-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& file, std::string_view bytes) {
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void MakeSparseFile(const fs::path& file, std::uintmax_t size) {
    WriteFile(file, "");
    if (size > 0)
        fs::resize_file(file, size);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value != nullptr) {
        setenv(name_.c_str(), value, 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

fs::path DistDir() {
    return LUMETRA_DIST_DIR;
}
fs::path SourceDir() {
    return LUMETRA_SOURCE_DIR;
}

}  // namespace lumetra::test
