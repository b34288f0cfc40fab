#include "settings/logic/Autostart.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/Text.h"
#include "platform/trace/Trace.h"

namespace lumetra::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "Lumetra.desktop";
constexpr std::string_view kMainGroup = "[Desktop Entry]";
// An entry is a few lines; anything much larger is not ours to read.
constexpr std::uintmax_t kLargestEntry = 64 * 1024;

// Characters that make the desktop's Exec parser read an argument differently unless quoted.
bool IsReservedInExec(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (lead < 0x80)
            extra = 0;
        else if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3;
        else
            return false;
        if (i + extra >= text.size() && extra > 0)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// A string value as the Desktop Entry format writes it: '\' doubled (the other escapes stand for
// control characters, which a path that reaches here does not hold).
std::string EscapeStringValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// Undoes the escapes of a string value: \s \n \t \r \\; any other '\' stays as it is.
std::string UnescapeStringValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The text of `entry`, or nothing (traced) when it cannot be read as a small regular file.
std::optional<std::string> ReadEntryFile(const fs::path& entry) {
    std::error_code error;
    const fs::file_status status = fs::status(entry, error);
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (error || status.type() != fs::file_type::regular) {
        platform::Trace("autostart", "entry is no readable file: " + entry.string());
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(entry, error);
    if (error || size > kLargestEntry) {
        platform::Trace("autostart", "entry cannot be read or is too large: " + entry.string());
        return std::nullopt;
    }
    std::ifstream in(entry, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        platform::Trace("autostart", "entry cannot be read: " + entry.string());
        return std::nullopt;
    }
    return text.str();
}

}  // namespace

fs::path AutostartEntryPath(const fs::path& configHome) {
    return configHome / "autostart" / kEntryName;
}

std::string QuoteExecArgument(std::string_view argument) {
    bool reserved = argument.empty();
    for (const char c : argument) reserved = reserved || IsReservedInExec(c);
    std::string out;
    if (reserved)
        out += '"';
    for (const char c : argument) {
        if (reserved && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    if (reserved)
        out += '"';
    return out;
}

std::optional<std::vector<std::string>> SplitExecLine(std::string_view exec) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        while (i < exec.size() && exec[i] == ' ') ++i;
        if (i == exec.size())
            return arguments;
        std::string argument;
        if (exec[i] == '"') {
            ++i;
            bool closed = false;
            while (i < exec.size() && !closed) {
                const char c = exec[i++];
                if (c == '"') {
                    closed = true;
                } else if (c == '\\') {
                    if (i == exec.size() ||
                        std::string_view("\"`$\\").find(exec[i]) == std::string_view::npos)
                        return std::nullopt;
                    argument += exec[i++];
                } else if (c == '%' && i < exec.size() && exec[i] == '%') {
                    argument += '%';
                    ++i;
                } else {
                    argument += c;
                }
            }
            if (!closed || (i < exec.size() && exec[i] != ' '))
                return std::nullopt;
        } else {
            while (i < exec.size() && exec[i] != ' ') {
                const char c = exec[i++];
                if (c == '%' && i < exec.size() && exec[i] == '%') {
                    argument += '%';
                    ++i;
                } else if (c == '"' || c == '\\') {
                    return std::nullopt;
                } else {
                    argument += c;
                }
            }
        }
        arguments.push_back(std::move(argument));
    }
}

std::optional<std::string> DesktopEntryText(const fs::path& player) {
    const std::string path = player.string();
    if (!IsValidUtf8(path))
        return std::nullopt;
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    }
    return std::string(kMainGroup) +
           "\n"
           "Type=Application\n"
           "Name=Lumetra\n"
           "Comment=Автоматический MP3-плеер\n"
           "Exec=" +
           EscapeStringValue(QuoteExecArgument(path)) +
           "\n"
           "Terminal=false\n";
}

std::optional<std::string> ExecOfEntry(std::string_view entryText) {
    std::optional<std::string> exec;
    bool inMainGroup = false;
    bool hidden = false;
    std::istringstream lines{std::string(entryText)};
    for (std::string raw; std::getline(lines, raw);) {
        const std::string_view line = Trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inMainGroup = line == kMainGroup;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inMainGroup || eq == std::string_view::npos)
            continue;
        const std::string_view key = Trimmed(line.substr(0, eq));
        const std::string_view value = Trimmed(line.substr(eq + 1));
        if (key == "Exec")
            exec = UnescapeStringValue(value);
        else if (key == "Hidden")
            hidden = value == "true";
    }
    if (hidden)
        return std::nullopt;
    return exec;
}

bool EntryStartsPlayer(const fs::path& entry, const fs::path& player) {
    const std::optional<std::string> text = ReadEntryFile(entry);
    if (!text)
        return false;
    const std::optional<std::string> exec = ExecOfEntry(*text);
    if (!exec)
        return false;
    const auto arguments = SplitExecLine(*exec);
    if (!arguments) {
        platform::Trace("autostart", "entry's Exec cannot be read: " + *exec);
        return false;
    }
    return arguments->size() == 1 && EqualsIgnoreAsciiCase(arguments->front(), player.string());
}

bool WriteAutostartEntry(const fs::path& entry, const fs::path& player) {
    const std::optional<std::string> text = DesktopEntryText(player);
    if (!text) {
        platform::Trace("autostart", "player path cannot be written in an entry");
        return false;
    }
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    if (error) {
        platform::Trace("autostart",
                        "cannot make " + entry.parent_path().string() + ": " + error.message());
        return false;
    }
    const fs::path temporary =
        entry.parent_path() / ("." + entry.filename().string() + "." + std::to_string(getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << *text;
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            throw std::runtime_error("cannot write " + entry.string());
        }
    }
    fs::rename(temporary, entry, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("cannot write " + entry.string() + ": " + error.message());
    }
    return true;
}

void RemoveAutostartEntry(const fs::path& entry) {
    std::error_code error;
    fs::remove(entry, error);
    if (error)
        platform::Trace("autostart", "cannot remove " + entry.string() + ": " + error.message());
}

}  // namespace lumetra::settings
