#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SessionBus.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "platform/desktop/Power.h"
#include "platform/desktop/Shell.h"
#include "platform/drive/CdToc.h"
#include "platform/drive/VirtualDrive.h"
#include "platform/files/OpenFile.h"

namespace fs = std::filesystem;
using lumetra::test::ReadFile;
using lumetra::test::ScopedEnv;
using lumetra::test::TempDir;
using lumetra::test::WriteFile;

namespace {

void WriteScript(const fs::path& file, const std::string& body) {
    WriteFile(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all);
}

// The text of a file once it appears (programs started detached finish in their own time).
std::optional<std::string> WaitForFile(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(file))
            return ReadFile(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs a program with arguments (no shell) and waits for it; returns its exit status or -1.
int RunAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- StartProgram -------------------------------------------------------------------------------

TEST(StartProgram, RunsTheProgramDetachedWithoutArgumentsInOurEnvironment) {
    TempDir dir;
    const fs::path report = dir / "report";
    // A descriptor left open without close-on-exec, as a careless library might leave a lock
    // file: the started program must not inherit it.
    constexpr int kLeakedFd = 57;
    int opened = open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(dup2(opened, kLeakedFd), kLeakedFd);
    close(opened);
    const fs::path program = dir / "program with spaces";
    WriteScript(program,
                "{ echo \"$#\"; echo \"$HOME\"; cat /proc/$$/stat\n"
                "  if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo closed; fi\n"
                "} > '" +
                    report.string() +
                    ".tmp'\n"
                    "mv '" +
                    report.string() + ".tmp' '" + report.string() +
                    "'\n"
                    "exec sleep 30\n");

    auto started_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(lumetra::platform::StartProgram(program));
    // The caller never waits for the program (this one runs on for half a minute).
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(5));
    close(kLeakedFd);

    std::optional<std::string> text = WaitForFile(report);
    ASSERT_TRUE(text.has_value()) << "the program did not run";
    std::vector<std::string> lines = Lines(*text);
    ASSERT_EQ(lines.size(), 4u) << *text;
    EXPECT_EQ(lines[0], "0") << "the program got arguments";
    EXPECT_EQ(lines[1], std::getenv("HOME"));
    EXPECT_EQ(lines[3], "closed");

    // /proc/<pid>/stat: "pid (name) state ppid pgrp session ..."
    const std::string& stat = lines[2];
    pid_t pid = std::stoi(stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_NE(parent, getpid()) << "the program is still our child";
    EXPECT_NE(session, getsid(0)) << "the program shares our session";
    EXPECT_NE(waitpid(pid, nullptr, WNOHANG), pid);
    kill(pid, SIGTERM);
}

TEST(StartProgram, RefusesWhatCannotBeStarted) {
    TempDir dir;
    WriteFile(dir / "not-executable", "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\n");
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(dir / "no-interpreter", "#!/nonexistent/interpreter\n");
    fs::permissions(dir / "no-interpreter", fs::perms::owner_all);
    WriteFile(dir / "not-a-program", std::string("\x01\x02\x03 plain bytes\n"));
    fs::permissions(dir / "not-a-program", fs::perms::owner_all);
    fs::create_directories(dir / "a-folder");

    const fs::path cases[] = {
        dir / "missing",       dir / "not-executable", dir / "no-interpreter",
        dir / "not-a-program", dir / "a-folder",       fs::path(),
    };
    for (const fs::path& program : cases) {
        SCOPED_TRACE(program.string());
        EXPECT_FALSE(lumetra::platform::StartProgram(program));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(StartOpenProgram, RunsASealedCopyWithItsArgumentsWhateverBecomesOfTheFile) {
    TempDir dir;
    // A compiled program on a medium that shows no execute right.
    const fs::path program = dir / "program";
    WriteFile(program, ReadFile("/bin/sh"));
    fs::permissions(program, fs::perms(0644));
    std::string error;
    const auto opened = lumetra::platform::OpenFileBelow(dir.path(), "program", error);
    ASSERT_TRUE(opened) << error;
    const auto copy = lumetra::platform::SealedMemoryCopy(*opened, opened->Size(), error);
    ASSERT_TRUE(copy) << error;
    EXPECT_EQ(copy->Size(), opened->Size());
    // Whatever is written over the file now is not what runs.
    WriteFile(program, "#!/bin/sh\nexit 3\n");

    const fs::path report = dir / "report";
    const std::string script = "printf '%s\\n' \"$0\" \"$1\" > '" + report.string() +
                               ".tmp' && mv '" + report.string() + ".tmp' '" + report.string() +
                               "'";
    ASSERT_TRUE(lumetra::platform::StartOpenProgram(*copy, {"-c", script, "a root", "digest"}));
    const std::optional<std::string> text = WaitForFile(report);
    ASSERT_TRUE(text.has_value()) << "the program did not run";
    EXPECT_EQ(Lines(*text), (std::vector<std::string>{"a root", "digest"}));
}

// ---- OpenDocument -------------------------------------------------------------------------------

// Puts a stand-in xdg-open first on PATH that reports the arguments it got.
class OpenDocumentTest : public ::testing::Test {
  protected:
    OpenDocumentTest() : path_("PATH", bin_.path().string() + ":" + std::getenv("PATH")) {
        WriteScript(bin_ / "xdg-open", "{ echo \"$#\"; printf '%s\\n' \"$1\"; } > '" +
                                           (bin_ / "args.tmp").string() + "'\nmv '" +
                                           (bin_ / "args.tmp").string() + "' '" +
                                           Report().string() + "'\n");
    }
    fs::path Report() const { return bin_ / "args"; }

    // Opens `document`; gives the verdict once it came (within ten seconds) and how long the call
    // itself took.
    struct Opening {
        std::optional<bool> opened;
        std::chrono::steady_clock::duration call;
    };
    static Opening Open(std::string_view document) {
        auto verdict = std::make_shared<std::promise<bool>>();
        std::future<bool> told = verdict->get_future();
        const auto started = std::chrono::steady_clock::now();
        lumetra::platform::OpenDocument(document,
                                        [verdict](bool opened) { verdict->set_value(opened); });
        Opening opening{std::nullopt, std::chrono::steady_clock::now() - started};
        if (told.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            opening.opened = told.get();
        return opening;
    }

    TempDir bin_;
    ScopedEnv path_;
};

TEST_F(OpenDocumentTest, HandsTheOpenerExactlyOneUntouchedArgument) {
    struct Case {
        std::string given;
        std::string seen;
    };
    const Case cases[] = {
        {"https://example.org/a page?x=1&y=$(touch pwned);'\"`", ""},
        {"/tmp/Help 1.003.htm", ""},
        {"-Help.htm", "./-Help.htm"},  // not an option of the opener
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        fs::remove(Report());
        ASSERT_EQ(Open(c.given).opened, true);
        std::optional<std::string> text = WaitForFile(Report());
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "1\n" + (c.seen.empty() ? c.given : c.seen) + "\n");
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenDocumentTest, FailsWithoutAnOpenerOrADocument) {
    EXPECT_EQ(Open("").opened, false);
    TempDir empty_bin;
    ScopedEnv path("PATH", empty_bin.path().string());
    EXPECT_EQ(Open("https://example.org/").opened, false);
}

TEST_F(OpenDocumentTest, AnOpenerThatFailsCountsAsAFailureOneThatKeepsRunningAsASuccess) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::string script;
        bool opened;
    };
    const Case cases[] = {
        {"finds no application", "echo 'xdg-open: no method available for opening' >&2\nexit 3\n",
         false},
        {"is killed", "kill -TERM $$\n", false},
        {"fails after a while", "sleep 2\nexit 3\n", false},
        {"shows the document and returns", "exit 0\n", true},
        // A browser started in the foreground: the verdict comes while it still runs.
        {"shows the document and stays", "exec sleep 5\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteScript(bin_ / "xdg-open", c.script);
        const Opening opening = Open("/tmp/Help1.003.htm");
        EXPECT_EQ(opening.opened, c.opened);
        // The caller never waits for the opener, only for its start.
        EXPECT_LT(opening.call, 500ms);
    }
}

// ---- PowerOff (always through the command; the real power-off is never asked for) -------------

TEST(PowerOff, RunsTheConfiguredCommandAndReportsItsExitStatus) {
    TempDir dir;
    const fs::path touched = dir / "switched off";
    struct Case {
        std::string command;
        bool accepted;
    };
    const Case cases[] = {
        {"touch '" + touched.string() + "'", true}, {"exit 0", true},         {"exit 1", false},
        {"/nonexistent/shutdown-tool", false},      {"kill -KILL $$", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ScopedEnv command("LUMETRA_POWEROFF_COMMAND", c.command);
        EXPECT_EQ(lumetra::platform::PowerOff(), c.accepted);
    }
    EXPECT_TRUE(fs::exists(touched)) << "the command did not run";
}

// A system bus whose daemon takes the connection but answers nothing: the window thread, which
// asks before the power-off prompt, hears a refusal within a few seconds. The bus is the test's
// own: the real logind is never reached, and nothing is ever asked to switch off. The question
// runs in a child process, which ends without waiting for the thread left asking.
TEST(PowerOff, ASystemBusThatDoesNotAnswerIsARefusalWithinAFewSeconds) {
    const lumetra::test::SessionBus system;
    const ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
    const ScopedEnv noCommand("LUMETRA_POWEROFF_COMMAND", nullptr);
    ASSERT_TRUE(system.Pause());
    lumetra::test::TraceOfChild([] {
        const auto started = std::chrono::steady_clock::now();
        const lumetra::platform::PowerOffCheck check = lumetra::platform::CanPowerOff();
        if (check.allowed || check.reason != "logind does not answer in time")
            _exit(3);
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5))
            _exit(4);
        _exit(0);
    });
}

// ---- The prompt files of the build -------------------------------------------------------------

// Walks the MPEG audio frames of an MP3 file (after an ID3v2 tag, before an ID3v1 tag) and
// returns how many chain up to the end, or 0 when the chain breaks or no Layer III frame starts.
int CountMp3Frames(const std::string& bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t at = 0;
    std::size_t end = bytes.size();
    if (end >= 10 && bytes.compare(0, 3, "ID3") == 0) {
        std::size_t size = (byte(6) << 21) | (byte(7) << 14) | (byte(8) << 7) | byte(9);
        at = 10 + size + ((byte(5) & 0x10) ? 10 : 0);
    }
    if (end >= 128 && bytes.compare(end - 128, 3, "TAG") == 0)
        end -= 128;
    static const int kRatesV1[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                   112, 128, 160, 192, 224, 256, 320};
    static const int kRatesV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int kSampleRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    int frames = 0;
    while (at < end) {
        if (at + 4 > end || byte(at) != 0xFF || (byte(at + 1) & 0xE0) != 0xE0)
            return 0;
        int version = (byte(at + 1) >> 3) & 3;
        int layer = (byte(at + 1) >> 1) & 3;
        int rate_index = byte(at + 2) >> 4;
        int sample_index = (byte(at + 2) >> 2) & 3;
        if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sample_index == 3)
            return 0;
        int sample_rate = kSampleRates[version][sample_index];
        bool mpeg1 = version == 3;
        int kbits = mpeg1 ? kRatesV1[rate_index] : kRatesV2[rate_index];
        std::size_t length =
            (mpeg1 ? 144000 : 72000) * kbits / sample_rate + ((byte(at + 2) >> 1) & 1);
        at += length;
        ++frames;
    }
    return at == end ? frames : 0;
}

TEST(PromptFiles, EveryPromptThePlayerAsksForIsAnMp3InTheSoundsFolder) {
    const char* names[] = {
        "SoundOn",    "SoundOff",    "SpeaksOn",    "SpeaksOff",   "doTypeOn",   "doTypeOff",
        "doSizeOn",   "doSizeOff",   "EdlPlayOn",   "EdlPlayOff",  "RandSortOn", "RandSortOff",
        "AutoPlayOn", "AutoPlayOff", "AutoSaveOn",  "AutoSaveOff", "AutoUpdOn",  "AutoUpdOff",
        "InsertDisk", "TernOff",     "BeginUpDate", "CantUpDate",  "WasLoad",
    };
    const fs::path sounds = lumetra::test::DistDir() / "Resource" / "Sounds";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path file = sounds / (std::string(name) + ".mp3");
        ASSERT_TRUE(fs::is_regular_file(file));
        // At least about a third of a second of speech (26 ms per frame at 22 kHz).
        EXPECT_GE(CountMp3Frames(ReadFile(file)), 12);
    }
}

TEST(PromptFiles, FrameWalkRejectsBrokenFiles) {
    TempDir dir;
    std::string good = ReadFile(lumetra::test::DistDir() / "Resource/Sounds/TernOff.mp3");
    ASSERT_GT(CountMp3Frames(good), 0);
    EXPECT_EQ(CountMp3Frames(good.substr(0, good.size() - 7)), 0) << "truncated";
    EXPECT_EQ(CountMp3Frames("RIFF" + good), 0) << "other data in front";
    EXPECT_EQ(CountMp3Frames(""), 0);
}

// ---- The demo disc ------------------------------------------------------------------------------

struct DemoFile {
    std::uintmax_t size;
    std::size_t digest;
};

std::map<fs::path, DemoFile> ListDisc(const fs::path& disc) {
    std::map<fs::path, DemoFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(disc)) {
        if (!entry.is_regular_file())
            continue;
        files[fs::relative(entry.path(), disc)] = {
            entry.file_size(), std::hash<std::string>{}(ReadFile(entry.path()))};
    }
    return files;
}

// True when the chunk lengths of a MIDI file add up: a header of 6 bytes and MTrk chunks to the
// end, each ending with the end-of-track event.
bool IsWellFormedMidi(const std::string& bytes) {
    auto word32 = [&](std::size_t i) {
        return (std::uint32_t(std::uint8_t(bytes[i])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[i + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[i + 2])) << 8) | std::uint8_t(bytes[i + 3]);
    };
    if (bytes.size() < 14 || bytes.compare(0, 4, "MThd") != 0 || word32(4) != 6)
        return false;
    std::size_t tracks = (std::uint8_t(bytes[10]) << 8) | std::uint8_t(bytes[11]);
    std::size_t at = 14;
    for (std::size_t t = 0; t < tracks; ++t) {
        if (at + 8 > bytes.size() || bytes.compare(at, 4, "MTrk") != 0)
            return false;
        std::size_t length = word32(at + 4);
        at += 8 + length;
        if (length < 3 || at > bytes.size() || bytes.compare(at - 3, 3, "\xFF\x2F\x00", 3) != 0)
            return false;
    }
    return at == bytes.size();
}

TEST(DemoDisc, HoldsPlayableMusicOfEachTypeAndIsRemadeIdentically) {
    TempDir tray;
    const std::string script = (lumetra::test::SourceDir() / "scripts/make-demo-disc").string();
    ASSERT_EQ(RunAndWait({"bash", script, tray.path().string()}), 0);

    std::string label = ReadFile(tray / "label");
    EXPECT_FALSE(label.empty());
    EXPECT_NE(label, "Audio CD") << "the demo disc would be taken for an audio CD";

    const fs::path disc = tray / "disc";
    std::map<fs::path, DemoFile> first = ListDisc(disc);
    std::map<std::string, int> per_type;
    bool root_music = false;
    bool music_in_cyrillic_folder = false;
    constexpr std::uintmax_t kMinBytes = 200 * 1024;    // the player's default lower limit
    constexpr std::uintmax_t kMaxBytes = 30000 * 1024;  // and upper limit
    for (const auto& [name, file] : first) {
        std::string type = name.extension().string();
        if (type != ".mp3" && type != ".wav" && type != ".mid")
            continue;
        SCOPED_TRACE(name.string());
        ++per_type[type];
        root_music |= !name.has_parent_path() || name.parent_path().empty();
        std::string folder = name.parent_path().string();
        music_in_cyrillic_folder |=
            !folder.empty() && static_cast<unsigned char>(folder[0]) >= 0x80;
        std::string bytes = ReadFile(disc / name);
        if (type == ".mid") {
            EXPECT_TRUE(IsWellFormedMidi(bytes));
            continue;
        }
        EXPECT_GE(file.size, kMinBytes);
        EXPECT_LE(file.size, kMaxBytes);
        if (type == ".mp3") {
            EXPECT_GT(CountMp3Frames(bytes), 100);
        } else {
            EXPECT_EQ(bytes.substr(0, 4), "RIFF");
            EXPECT_EQ(bytes.substr(8, 4), "WAVE");
        }
    }
    EXPECT_GE(per_type[".mp3"], 2);
    EXPECT_GE(per_type[".wav"], 2);
    EXPECT_GE(per_type[".mid"], 2);
    EXPECT_TRUE(root_music);
    EXPECT_TRUE(music_in_cyrillic_folder);

    // Taken out as the demo explains (the disc folder moved aside), then made again: the disc is
    // back in the tray with the same bytes, and nothing is left beside it.
    fs::rename(disc, tray / "ejected");
    ASSERT_EQ(RunAndWait({"bash", script, tray.path().string()}), 0);
    EXPECT_EQ(ListDisc(disc).size(), first.size());
    for (const auto& [name, file] : ListDisc(disc)) {
        SCOPED_TRACE(name.string());
        ASSERT_TRUE(first.count(name));
        EXPECT_EQ(file.size, first[name].size);
        EXPECT_EQ(file.digest, first[name].digest);
    }
    std::vector<std::string> tray_entries;
    for (const auto& entry : fs::directory_iterator(tray.path()))
        tray_entries.push_back(entry.path().filename().string());
    std::sort(tray_entries.begin(), tray_entries.end());
    EXPECT_EQ(tray_entries, (std::vector<std::string>{"disc", "label"}));
}

// The tray's entries, by name.
std::vector<std::string> TrayEntries(const fs::path& tray) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(tray))
        entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(DemoDisc, AnAudioCdIsACdImageThatReadsAsADrivesDisc) {
    TempDir tray;
    const std::string script = (lumetra::test::SourceDir() / "scripts/make-demo-disc").string();
    ASSERT_EQ(RunAndWait({"bash", script, "--audio-cd", tray.path().string()}), 0);
    EXPECT_EQ(TrayEntries(tray.path()), (std::vector<std::string>{"disc.bin", "disc.cue"}));

    const std::uintmax_t binBytes = fs::file_size(tray / "disc.bin");
    EXPECT_EQ(binBytes % lumetra::platform::kCdSectorBytes, 0u) << "not whole sectors";
    const auto toc = lumetra::platform::ReadCdToc(tray / "disc.cue");
    ASSERT_EQ(toc.failure, "");
    ASSERT_EQ(toc.tracks.size(), 6u);
    std::uintmax_t sectors = 0;
    for (const auto& track : toc.tracks) {
        SCOPED_TRACE(track.number);
        EXPECT_TRUE(track.audio);
        EXPECT_GE(track.sectors, 2 * lumetra::platform::kCdSectorsPerSecond);
        EXPECT_EQ(track.readableSectors, track.sectors);
        sectors += static_cast<std::uintmax_t>(track.sectors);
    }
    EXPECT_EQ(sectors * lumetra::platform::kCdSectorBytes, binBytes) << "tracks overlap or gape";
    lumetra::platform::VirtualDrive drive(tray.path());
    EXPECT_EQ(drive.ReadVolume().label, "Audio CD");
    EXPECT_EQ(drive.AudioTracks().size(), 6u);

    // The data disc made afterwards is the only disc in the tray: no image is left to take its
    // place when it is taken out.
    ASSERT_EQ(RunAndWait({"bash", script, tray.path().string()}), 0);
    EXPECT_EQ(TrayEntries(tray.path()), (std::vector<std::string>{"disc", "label"}));
}

}  // namespace
