#include "platform/keyboard/EvdevKeyboard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "platform/keyboard/KeyboardCodes.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBitsPerLong = sizeof(unsigned long) * 8;
constexpr std::size_t LongsFor(std::size_t bits) {
    return (bits + kBitsPerLong - 1) / kBitsPerLong;
}
bool TestBit(const unsigned long* bits, unsigned bit) {
    return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}

// A keyboard has letter keys, or is a numeric keypad of its own (the player's main keys). Mice,
// power buttons and lid switches also report EV_KEY, but with neither.
bool IsKeyboard(int fd) {
    unsigned long types[LongsFor(EV_MAX + 1)] = {};
    unsigned long keys[LongsFor(KEY_MAX + 1)] = {};
    if (ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0 || !TestBit(types, EV_KEY))
        return false;
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0)
        return false;
    const auto hasAll = [&](std::initializer_list<unsigned> codes) {
        return std::all_of(codes.begin(), codes.end(),
                           [&](unsigned code) { return TestBit(keys, code); });
    };
    return hasAll({KEY_Q, KEY_A, KEY_Z, KEY_SPACE, KEY_ENTER}) ||
           hasAll({KEY_KP0, KEY_KP2, KEY_KP4, KEY_KP6, KEY_KP8, KEY_KPPLUS});
}

std::string DeviceName(int fd, const fs::path& path) {
    char name[256] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0)
        return path.string();
    return path.string() + " (" + name + ")";
}

bool IsEventDevice(const fs::path& path) {
    return path.filename().string().rfind("event", 0) == 0;
}

// The codes of the keys that `fd` holds down now; none, traced, when the device cannot tell.
std::vector<std::uint16_t> KeysDown(int fd, const std::string& name) {
    unsigned long down[LongsFor(KEY_MAX + 1)] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof down), down) < 0) {
        Trace("keyboard",
              "cannot read the keys already down on " + name + ": " + std::strerror(errno));
        return {};
    }
    std::vector<std::uint16_t> codes;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (TestBit(down, code))
            codes.push_back(static_cast<std::uint16_t>(code));
    }
    return codes;
}

struct Scan {
    std::vector<EvdevKeyboardReader::Device> keyboards;
    int denied = 0;  // event devices the user may not read
};

// Opens every keyboard under `folder` that the user may read, leaving out paths in `skip`.
Scan ScanFolder(const fs::path& folder, const std::set<std::string>& skip) {
    Scan scan;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const fs::path& path = entry.path();
        if (!IsEventDevice(path) || skip.count(path.string()) != 0)
            continue;
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM)
                ++scan.denied;
            continue;
        }
        if (!IsKeyboard(fd)) {
            close(fd);
            continue;
        }
        std::string name = DeviceName(fd, path);
        std::vector<std::uint16_t> down = KeysDown(fd, name);
        scan.keyboards.push_back({fd, std::move(name), std::move(down)});
    }
    return scan;
}

std::string PathOf(const std::string& name) {
    return name.substr(0, name.find(" ("));
}

}  // namespace

std::unique_ptr<EvdevKeyboardReader> EvdevKeyboardReader::Open(QWidget& window, std::string& whyNot,
                                                               const fs::path& folder) {
    Scan scan = ScanFolder(folder, {});
    if (scan.keyboards.empty()) {
        whyNot = scan.denied > 0
                     ? "no readable keyboard in " + folder.string() + " (join the 'input' group)"
                     : "no keyboard in " + folder.string();
        return nullptr;
    }
    auto reader = std::make_unique<EvdevKeyboardReader>(std::move(scan.keyboards), window);
    reader->WatchFolder(folder);
    return reader;
}

EvdevKeyboardReader::EvdevKeyboardReader(std::vector<Device> devices, QWidget& window)
    : KeyboardReaderBase(window, /*needsForeground=*/true) {
    for (Device& device : devices) AddDevice(std::move(device));
}

EvdevKeyboardReader::~EvdevKeyboardReader() {
    StopReading();
}

void EvdevKeyboardReader::AddDevice(Device device) {
    Source source;
    source.id = nextId_++;
    source.fd = device.fd;
    source.name = std::move(device.name);
    source.watch = WatchSocket(source.fd, [this] { ReadAndDropGone(); });
    Trace("keyboard", "reads " + source.name);
    const std::uint32_t id = source.id;
    sources_.push_back(std::move(source));
    for (std::uint16_t code : device.down) {
        if (const auto key = VirtualKeyOfEvdevCode(code))
            Press(PhysicalKey(id, code), *key);
    }
}

void EvdevKeyboardReader::ReadAndDropGone() {
    std::vector<std::uint32_t> gone;
    for (Source& source : sources_) {
        if (!ReadSource(source))
            gone.push_back(source.id);
    }
    for (std::uint32_t id : gone) DropSource(id);
}

bool EvdevKeyboardReader::ReadSource(Source& source) {
    std::array<char, 64 * sizeof(input_event)> buffer;
    for (;;) {
        const ssize_t got = read(source.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got <= 0)
            return false;  // ENODEV when unplugged, end of file for a closed pipe
        source.partial.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t used = 0;
        for (; used + sizeof(input_event) <= source.partial.size(); used += sizeof(input_event)) {
            input_event record;
            std::memcpy(&record, source.partial.data() + used, sizeof record);
            HandleRecord(source, record.type, record.code, record.value);
        }
        source.partial.erase(0, used);
    }
}

void EvdevKeyboardReader::HandleRecord(Source& source, std::uint16_t type, std::uint16_t code,
                                       std::int32_t value) {
    if (type == EV_SYN && code == SYN_DROPPED) {
        source.dropping = true;
        return;
    }
    if (source.dropping) {
        if (type == EV_SYN && code == SYN_REPORT) {
            source.dropping = false;
            Resync(source);
        }
        return;
    }
    constexpr std::int32_t kRepeat = 2;
    if (type != EV_KEY || value == kRepeat)
        return;
    const auto key = VirtualKeyOfEvdevCode(code);
    if (!key)
        return;
    if (value != 0)
        Press(PhysicalKey(source.id, code), *key);
    else
        Unpress(PhysicalKey(source.id, code));
}

// After the kernel dropped events, the keys that are down now are asked for, so that no key stays
// down for the player and none pressed meanwhile is lost.
void EvdevKeyboardReader::Resync(Source& source) {
    unsigned long down[LongsFor(KEY_MAX + 1)] = {};
    if (ioctl(source.fd, EVIOCGKEY(sizeof down), down) < 0) {
        Trace("keyboard", "lost track of " + source.name + ": its keys count as released");
        UnpressSource(source.id);
        return;
    }
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        const auto key = VirtualKeyOfEvdevCode(code);
        if (!key)
            continue;
        const std::uint64_t physical = PhysicalKey(source.id, code);
        if (TestBit(down, code) && !Held(physical))
            Press(physical, *key);
        else if (!TestBit(down, code) && Held(physical))
            Unpress(physical);
    }
}

void EvdevKeyboardReader::DropSource(std::uint32_t id) {
    const auto found = std::find_if(sources_.begin(), sources_.end(),
                                    [id](const Source& source) { return source.id == id; });
    if (found == sources_.end())
        return;
    Trace("keyboard", "lost " + found->name);
    UnpressSource(id);
    close(found->fd);
    sources_.erase(found);
}

void EvdevKeyboardReader::WatchFolder(const fs::path& folder) {
    folder_ = folder;
    watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0 || inotify_add_watch(watchFd_, folder.c_str(), IN_CREATE | IN_ATTRIB) < 0) {
        Trace("keyboard",
              "cannot watch " + folder.string() + " for new keyboards: " + std::strerror(errno));
        if (watchFd_ >= 0)
            close(watchFd_);
        watchFd_ = -1;
        return;
    }
    folderWatch_ = WatchSocket(watchFd_, [this] { TakeUpNewDevices(); });
}

// A device node appears first with root's rights and gets the user's a moment later (IN_ATTRIB),
// so every change to the folder is a reason to look again.
void EvdevKeyboardReader::TakeUpNewDevices() {
    std::array<char, 4096> events;
    while (read(watchFd_, events.data(), events.size()) > 0) {
    }
    if (Released())
        return;
    std::set<std::string> known;
    for (const Source& source : sources_) known.insert(PathOf(source.name));
    for (Device& device : ScanFolder(folder_, known).keyboards) AddDevice(std::move(device));
}

void EvdevKeyboardReader::StopReading() {
    folderWatch_.reset();
    if (watchFd_ >= 0)
        close(watchFd_);
    watchFd_ = -1;
    for (Source& source : sources_) {
        source.watch.reset();
        close(source.fd);
    }
    sources_.clear();
}

}  // namespace lumetra::platform
