#include "platform/drive/CueSheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/text/AsciiCase.h"

namespace fs = std::filesystem;

namespace lumetra::platform {
namespace {

// A CUE sheet of 99 tracks takes a few kilobytes; anything far larger is no sheet.
constexpr std::size_t kMaxCueBytes = 1 << 20;
// A WAVE file's chunks before its audio data (format, tags, cue points) are small; a header that
// runs on for longer is not one to follow.
constexpr std::size_t kMaxWaveHeaderBytes = 1 << 20;

struct Mode {
    std::string_view name;
    int sectorBytes;
    bool audio;
};

constexpr std::array<Mode, 8> kModes = {{{"AUDIO", kCdSectorBytes, true},
                                         {"CDG", 2448, false},
                                         {"MODE1/2048", 2048, false},
                                         {"MODE1/2352", 2352, false},
                                         {"MODE2/2336", 2336, false},
                                         {"MODE2/2352", 2352, false},
                                         {"CDI/2336", 2336, false},
                                         {"CDI/2352", 2352, false}}};

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The words of a line: runs of anything but blanks, or a quoted text without its quotes.
std::optional<std::vector<std::string>> Words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return words;
        if (line[at] == '"') {
            const std::size_t close = line.find('"', at + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            words.emplace_back(line.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
            words.emplace_back(line.substr(at, end - at));
            at = end;
        }
    }
}

bool ParseNumber(std::string_view text, int max, int& value) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    value = std::stoi(std::string(text));
    return value <= max;
}

// mm:ss:ff in sectors; minutes run past 99 on long rips.
std::optional<int> ParseTime(std::string_view text) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == text.npos ? text.npos : text.find(':', first + 1);
    if (second == text.npos)
        return std::nullopt;
    int minutes = 0, seconds = 0, frames = 0;
    if (!ParseNumber(text.substr(0, first), 999, minutes) ||
        !ParseNumber(text.substr(first + 1, second - first - 1), 59, seconds) ||
        !ParseNumber(text.substr(second + 1), kCdSectorsPerSecond - 1, frames))
        return std::nullopt;
    return (minutes * 60 + seconds) * kCdSectorsPerSecond + frames;
}

std::string LineFailure(int line, const std::string& why) {
    return "line " + std::to_string(line) + ": " + why;
}

// Where a file's sound lies and how it is laid out in sectors.
struct FileData {
    fs::path path;
    std::uintmax_t begin = 0;  // the first byte of sound (after a WAVE file's header)
    std::uintmax_t end = 0;
};

std::uint32_t LittleEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first or cannot be read.
bool ReadAt(int fd, std::uintmax_t offset, unsigned char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        got += static_cast<std::size_t>(read);
    }
    return true;
}

// The audio data of a WAVE file: after its header, whatever chunks (LIST, fact ...) come first.
// Nullopt with `why` when it is no WAVE file or not CD audio.
std::optional<FileData> WaveData(int fd, std::uintmax_t size, std::string& why) {
    unsigned char riff[12];
    if (!ReadAt(fd, 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        why = "is no WAVE file (no RIFF WAVE header)";
        return std::nullopt;
    }
    bool formatSeen = false;
    std::uintmax_t at = 12;
    while (at + 8 <= size && at <= kMaxWaveHeaderBytes) {
        unsigned char chunk[8];
        if (!ReadAt(fd, at, chunk, sizeof chunk))
            break;
        const std::uint32_t length = LittleEndian(chunk + 4, 4);
        const std::uintmax_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char format[16];
            if (length < sizeof format || !ReadAt(fd, body, format, sizeof format)) {
                why = "has a WAVE format chunk cut short";
                return std::nullopt;
            }
            const std::uint32_t tag = LittleEndian(format, 2);
            const std::uint32_t channels = LittleEndian(format + 2, 2);
            const std::uint32_t rate = LittleEndian(format + 4, 4);
            const std::uint32_t bits = LittleEndian(format + 14, 2);
            // 0xFFFE: the extensible form, which says the same of CD audio.
            if ((tag != 1 && tag != 0xFFFE) || channels != 2 || rate != 44100 || bits != 16) {
                why = "holds " + std::string(tag == 1 || tag == 0xFFFE ? "PCM" : "compressed") +
                      " audio of " + std::to_string(channels) + " channel(s), " +
                      std::to_string(rate) + " Hz, " + std::to_string(bits) +
                      " bits; a CD image's WAVE file must be 44.1 kHz 16-bit stereo PCM";
                return std::nullopt;
            }
            formatSeen = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!formatSeen) {
                why = "has its WAVE audio data before its format";
                return std::nullopt;
            }
            // A ripper that could not go back to write the length leaves it 0 or too large: the
            // sound then runs to the end of the file.
            const std::uintmax_t end =
                length == 0 ? size : std::min<std::uintmax_t>(size, body + length);
            return FileData{{}, body, end};
        }
        // Chunks are padded to an even length.
        at = body + length + (length & 1u);
    }
    why = "has no WAVE audio data";
    return std::nullopt;
}

// The file `name` of the sheet in `folder`, checked and measured; nullopt with `why`.
std::optional<FileData> OpenImageFile(const fs::path& folder, const CueFile& file,
                                      std::string& why) {
    const std::string said = "names " + file.name + ", which ";
    const fs::path name(file.name);
    if (file.name.empty() || name.is_absolute() ||
        std::any_of(name.begin(), name.end(), [](const fs::path& part) { return part == ".."; })) {
        why = said + "is not a file beside the sheet";
        return std::nullopt;
    }
    std::error_code error;
    const fs::path path = folder / name;
    const fs::file_status status = fs::status(path, error);
    if (error || status.type() == fs::file_type::not_found) {
        why = said + "is missing";
        return std::nullopt;
    }
    // A link may lead anywhere: only one that stays in the sheet's folder is followed.
    const fs::path real = fs::weakly_canonical(path, error);
    const fs::path home = fs::weakly_canonical(folder, error);
    const auto homeEnd = std::mismatch(home.begin(), home.end(), real.begin(), real.end()).first;
    if (error || homeEnd != home.end()) {
        why = said + "leads out of the sheet's folder";
        return std::nullopt;
    }
    if (status.type() != fs::file_type::regular) {
        why = said + "is not a regular file";
        return std::nullopt;
    }
    // Never blocks, even if a FIFO has taken the file's place since the look above.
    const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = said + "cannot be read: " + std::strerror(fd < 0 ? errno : EINVAL);
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    std::optional<FileData> data;
    // A WAVE file renamed to BINARY (as one was told to do to play WAVE rips) is still a WAVE
    // file: its header would be heard as a click, or swap the channels of all that follows.
    unsigned char head[12];
    const bool wave = file.type == "WAVE" ||
                      (ReadAt(fd, 0, head, sizeof head) && std::memcmp(head, "RIFF", 4) == 0 &&
                       std::memcmp(head + 8, "WAVE", 4) == 0);
    if (wave) {
        std::string problem;
        data = WaveData(fd, size, problem);
        if (!data)
            why = said + problem;
    } else {
        data = FileData{{}, 0, size};
    }
    ::close(fd);
    if (data)
        data->path = real;
    return data;
}

// Parsing state: the line being read and what it belongs to.
class Parser {
  public:
    CueParse Run(std::string_view text) {
        // A byte-order mark is how some rippers say the sheet is UTF-8; it is no command.
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        int number = 0;
        while (!text.empty() && result_.failure.empty()) {
            const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
            ++number;
            Line(number, text.substr(0, end));
            text.remove_prefix(end);
            if (text.starts_with("\r\n")) {
                text.remove_prefix(2);
            } else if (!text.empty()) {
                text.remove_prefix(1);
            }
        }
        if (result_.failure.empty())
            Finish(number);
        return std::move(result_);
    }

  private:
    void Fail(int line, const std::string& why) {
        if (result_.failure.empty())
            result_.failure = LineFailure(line, why);
    }

    CueTrack* Track() {
        return result_.sheet.tracks.empty() ? nullptr : &result_.sheet.tracks.back();
    }

    // The track a command inside one belongs to; fails when there is none.
    CueTrack* NeedTrack(int line, const std::string& command) {
        CueTrack* track = Track();
        if (track == nullptr)
            Fail(line, command + " before any TRACK");
        return track;
    }

    void Line(int line, std::string_view text) {
        const auto words = Words(text);
        if (!words) {
            Fail(line, "a quote is not closed");
            return;
        }
        if (words->empty())
            return;
        const std::string command = Upper(words->front());
        const std::size_t args = words->size() - 1;
        const auto arg = [&](std::size_t i) -> const std::string& { return (*words)[i + 1]; };
        if (command == "REM" || command == "CDTEXTFILE")
            return;
        if (command == "TITLE" || command == "PERFORMER" || command == "SONGWRITER" ||
            command == "COMPOSER" || command == "ARRANGER" || command == "MESSAGE") {
            if (args < 1) {
                Fail(line, command + " without its text");
                return;
            }
            CueTrack* track = Track();
            std::string* field = nullptr;
            if (command == "TITLE")
                field = track != nullptr ? &track->title : &result_.sheet.title;
            if (command == "PERFORMER")
                field = track != nullptr ? &track->performer : &result_.sheet.performer;
            if (field != nullptr)
                *field = arg(0);
            return;
        }
        if (command == "CATALOG") {
            if (args >= 1)
                result_.sheet.catalog = arg(0);
            return;
        }
        if (command == "FILE") {
            if (args < 2) {
                Fail(line, "FILE needs a name and a type");
                return;
            }
            const std::string type = Upper(arg(args - 1));
            // A name with blanks but no quotes: everything between FILE and the type.
            std::string name = arg(0);
            for (std::size_t i = 1; i + 1 < args; ++i) name += " " + arg(i);
            if (type != "BINARY" && type != "WAVE") {
                Fail(line, "a FILE of type " + type +
                               " cannot be played; BINARY (raw CD sectors) and WAVE can");
                return;
            }
            result_.sheet.files.push_back(CueFile{name, type, line});
            return;
        }
        if (command == "TRACK") {
            if (result_.sheet.files.empty()) {
                Fail(line, "TRACK before any FILE");
                return;
            }
            int number = 0;
            if (args < 2 || !ParseNumber(arg(0), 99, number) || number < 1) {
                Fail(line, "TRACK needs a number from 1 to 99 and a mode");
                return;
            }
            const CueTrack* previous = Track();
            if (previous != nullptr && number != previous->number + 1) {
                Fail(line, "track " + std::to_string(number) + " follows track " +
                               std::to_string(previous->number));
                return;
            }
            if (previous != nullptr && previous->index1 < 0) {
                Fail(line, "track " + std::to_string(previous->number) + " has no INDEX 01");
                return;
            }
            const std::string mode = Upper(arg(1));
            const auto known = std::find_if(kModes.begin(), kModes.end(),
                                            [&](const Mode& m) { return m.name == mode; });
            if (known == kModes.end()) {
                Fail(line, "unknown track mode " + arg(1));
                return;
            }
            const int file = static_cast<int>(result_.sheet.files.size()) - 1;
            if (!known->audio && result_.sheet.files.back().type == "WAVE") {
                Fail(line, "a WAVE file holds audio tracks only, not " + mode);
                return;
            }
            CueTrack track;
            track.number = number;
            track.mode = mode;
            track.sectorBytes = known->sectorBytes;
            track.file = file;
            track.line = line;
            result_.sheet.tracks.push_back(track);
            return;
        }
        if (command == "INDEX") {
            CueTrack* track = NeedTrack(line, command);
            if (track == nullptr)
                return;
            int number = 0;
            const auto time = args >= 2 ? ParseTime(arg(1)) : std::nullopt;
            if (args < 2 || !ParseNumber(arg(0), 99, number) || !time) {
                Fail(line, "INDEX needs a number and a time mm:ss:ff (ff below 75)");
                return;
            }
            if (track->file != static_cast<int>(result_.sheet.files.size()) - 1 && number == 1) {
                // INDEX 01 in the next file (track 2's gap at the end of track 1's file).
                track->file = static_cast<int>(result_.sheet.files.size()) - 1;
                track->index0 = -1;
            }
            if (number == 0)
                track->index0 = *time;
            if (number == 1) {
                if (track->index0 > *time &&
                    track->file == static_cast<int>(result_.sheet.files.size()) - 1) {
                    Fail(line, "INDEX 01 lies before INDEX 00");
                    return;
                }
                track->index1 = *time;
                if (!IncreasesInFile(*track)) {
                    Fail(line, "track " + std::to_string(track->number) +
                                   " starts before the track ahead of it in its file");
                    return;
                }
            }
            return;
        }
        if (command == "PREGAP" || command == "POSTGAP") {
            CueTrack* track = NeedTrack(line, command);
            if (track == nullptr)
                return;
            const auto time = args >= 1 ? ParseTime(arg(0)) : std::nullopt;
            if (!time) {
                Fail(line, command + " needs a time mm:ss:ff (ff below 75)");
                return;
            }
            (command == "PREGAP" ? track->pregap : track->postgap) = *time;
            return;
        }
        if (command == "FLAGS" || command == "ISRC") {
            CueTrack* track = NeedTrack(line, command);
            if (track != nullptr && command == "ISRC" && args >= 1)
                track->isrc = arg(0);
            return;
        }
        Fail(line, "unknown command " + words->front());
    }

    bool IncreasesInFile(const CueTrack& track) const {
        const auto& tracks = result_.sheet.tracks;
        if (tracks.size() < 2)
            return true;
        const CueTrack& before = tracks[tracks.size() - 2];
        return before.file != track.file || before.index1 < track.index1;
    }

    void Finish(int lines) {
        const CueTrack* last = Track();
        if (last == nullptr) {
            Fail(lines, "the sheet holds no TRACK");
        } else if (last->index1 < 0) {
            Fail(last->line, "track " + std::to_string(last->number) + " has no INDEX 01");
        }
    }

    CueParse result_;
};

}  // namespace

CueParse ParseCueSheet(std::string_view text) {
    return Parser().Run(text);
}

CdToc ReadCueImage(const fs::path& sheet) {
    CdToc toc;
    std::error_code error;
    const fs::file_status status = fs::status(sheet, error);
    if (error || status.type() == fs::file_type::not_found) {
        toc.failure = "is missing";
        return toc;
    }
    if (status.type() != fs::file_type::regular) {
        toc.failure = "is not a regular file";
        return toc;
    }
    const int fd = ::open(sheet.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        toc.failure = std::string("cannot be read: ") + std::strerror(errno);
        return toc;
    }
    std::string text(kMaxCueBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    ::close(fd);
    if (got > kMaxCueBytes) {
        toc.failure = "is too large for a CUE sheet";
        return toc;
    }
    text.resize(got);
    const CueParse parsed = ParseCueSheet(text);
    if (!parsed.failure.empty()) {
        toc.failure = parsed.failure;
        return toc;
    }
    const CueSheet& cue = parsed.sheet;

    std::vector<FileData> files;
    for (const CueFile& file : cue.files) {
        std::string why;
        auto data = OpenImageFile(sheet.parent_path(), file, why);
        if (!data) {
            toc.failure = LineFailure(file.line, why);
            return toc;
        }
        files.push_back(*data);
    }

    // Each file's sound in sectors, and the byte of each of its tracks' INDEX 01: the sectors of
    // a track are of its own mode's size, from its first index to the next track's.
    const int fileCount = static_cast<int>(files.size());
    std::vector<int> fileSectors(fileCount, 0);
    std::vector<std::uintmax_t> index1Byte(cue.tracks.size(), 0);
    for (int f = 0; f < fileCount; ++f) {
        const std::uintmax_t end = files[f].end;
        std::uintmax_t byte = files[f].begin;
        int sector = 0;
        int size = kCdSectorBytes;
        // The file's sound ends in the stretch that begins at (sector, byte).
        const auto reached = [&] {
            return sector +
                   static_cast<int>(end > byte ? (end - byte) / static_cast<unsigned>(size) : 0);
        };
        fileSectors[f] = reached();
        for (std::size_t t = 0; t < cue.tracks.size(); ++t) {
            const CueTrack& track = cue.tracks[t];
            if (track.file != f)
                continue;
            const int first = track.index0 >= 0 ? track.index0 : track.index1;
            byte += static_cast<std::uintmax_t>(first - sector) * static_cast<unsigned>(size);
            sector = first;
            size = track.sectorBytes;
            index1Byte[t] = byte + static_cast<std::uintmax_t>(track.index1 - first) *
                                       static_cast<unsigned>(size);
            if (byte <= end)
                fileSectors[f] = reached();
        }
    }

    int fileStart = 0;  // the disc sector where the current file begins
    int gaps = 0;       // PREGAP and POSTGAP sectors so far, which no file holds
    int file = 0;
    std::vector<int> starts;
    for (const CueTrack& track : cue.tracks) {
        for (; file < track.file; ++file) fileStart += fileSectors[file];
        gaps += track.pregap;
        starts.push_back(fileStart + gaps + track.index1);
        gaps += track.postgap;
    }
    for (; file < fileCount; ++file) fileStart += fileSectors[file];
    toc.leadOut = fileStart + gaps;
    toc.title = cue.title;
    toc.performer = cue.performer;

    for (std::size_t t = 0; t < cue.tracks.size(); ++t) {
        const CueTrack& track = cue.tracks[t];
        CdTrack out;
        out.number = track.number;
        out.audio = track.mode == "AUDIO";
        out.start = starts[t];
        const int next = t + 1 < cue.tracks.size() ? starts[t + 1] : toc.leadOut;
        out.sectors = std::max(0, next - out.start);
        out.title = track.title;
        out.performer = track.performer;
        // The sound runs to the next track's start in the same file, else to the file's end.
        const FileData& data = files[track.file];
        std::uintmax_t end = data.end;
        if (t + 1 < cue.tracks.size() && cue.tracks[t + 1].file == track.file)
            end = std::min(end, index1Byte[t + 1]);
        const std::uintmax_t begin = index1Byte[t];
        const std::uintmax_t have = end > begin ? end - begin : 0;
        out.readableSectors = std::min<int>(
            out.sectors, static_cast<int>(have / static_cast<unsigned>(track.sectorBytes)));
        if (out.audio)
            out.bytes = CdImageBytes{data.path, begin, std::max(begin, end)};
        toc.tracks.push_back(out);
    }
    return toc;
}

}  // namespace lumetra::platform
