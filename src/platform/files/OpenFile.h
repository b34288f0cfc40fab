#pragma once
// A regular file of a distribution, opened once for reading. Whatever is checked about it (its
// size, its digest, its version stamp) is checked on this open file, and whatever is done with
// it afterwards (copied, started) is done with the same open file, so that a file renamed over
// it after the check is never the one used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumetra::platform {

class OpenFile {
  public:
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    // The path it was opened by (for messages and traces only).
    const std::filesystem::path& Path() const { return path_; }
    // Its size when it was opened.
    std::uint64_t Size() const { return size_; }
    // The system's handle, for the platform layer (starting it as a program).
    int Descriptor() const { return fd_; }

    // Reads up to `into.size()` bytes at `offset`; the count read, 0 at the end. False, with the
    // reason in `error`, when the system cannot read.
    bool ReadAt(std::uint64_t offset, std::span<unsigned char> into, std::size_t& got,
                std::string& error) const;

  private:
    friend std::optional<OpenFile> OpenFileBelow(const std::filesystem::path&, std::string_view,
                                                 std::string&);
    friend std::optional<OpenFile> SealedMemoryCopy(const OpenFile&, std::uint64_t, std::string&);
    OpenFile(int fd, std::uint64_t size, std::filesystem::path path);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
};

// Opens the regular file at `relative` ('/' between names) below the folder `root` for reading.
// `root` itself may be reached through links (a mount point, a tray); below it no symbolic link
// is followed, and the open never blocks (a FIFO or a device in its place is refused, not
// waited for). Null, with the reason in `error`, for anything but a regular file that can be
// opened.
std::optional<OpenFile> OpenFileBelow(const std::filesystem::path& root, std::string_view relative,
                                      std::string& error);

// Copies `source` from its start (at most `maxBytes` bytes) into a file that lives in memory
// only and seals it: from then on nobody, this process included, can write to it, shorten it or
// let it grow, and the seals cannot be lifted. Its bytes can then be checked once and used
// (started as a program with execveat) with the certainty that what runs is what was checked,
// whatever happens to the source in the meantime; it needs no execute right on the source's
// medium. Path() is the source's path (for messages). Null, with the reason in `error`, when the
// source cannot be read or the system gives no sealed memory file.
std::optional<OpenFile> SealedMemoryCopy(const OpenFile& source, std::uint64_t maxBytes,
                                         std::string& error);

// Whether anything at all (a file, a folder, a link, even a dangling one) is at `relative` below
// `root`, links below `root` not followed.
bool AnythingBelow(const std::filesystem::path& root, std::string_view relative);

}  // namespace lumetra::platform
