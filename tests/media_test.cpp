#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PulseServer.h"
#include "SoundFiles.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "platform/desktop/RunTool.h"
#include "platform/drive/VirtualDrive.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/media/GstMediaDevice.h"
#include "platform/media/PipeWireSocket.h"
#include "platform/text/ControlMarks.h"

namespace {

using lumetra::platform::DeviceType;
using lumetra::platform::DiscDrive;
using lumetra::platform::GstMediaDevice;
using lumetra::platform::MediaError;
using lumetra::platform::MediaMode;
using lumetra::platform::NotifyValue;
using lumetra::platform::VirtualDrive;
using lumetra::test::ReadFile;
using lumetra::test::SandboxRoot;
using lumetra::test::TempDir;
using lumetra::test::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& TraceFile() {
    static const fs::path file = SandboxRoot() / "media-trace.log";
    return file;
}

// Silent, real-time output and a trace to read, set before anything plays or traces (the sandbox
// is made first, since it clears LUMETRA_TRACE).
const bool kEnvironmentReady = [] {
    setenv("LUMETRA_AUDIO_SINK", "fakesink sync=true", 1);
    setenv("LUMETRA_TRACE", TraceFile().c_str(), 1);
    return true;
}();

// ---- Files the tests play ----

void PutLE(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void PutBE(std::string& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A mono 16-bit tone of `seconds`.
std::string Wav(double seconds) {
    const std::uint32_t rate = 22050;
    std::vector<std::int16_t> samples(static_cast<std::uint32_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A square wave is enough for a decoder to chew on.
        samples[i] = (i / 25) % 2 == 0 ? 6000 : -6000;
    }
    return lumetra::test::MonoWav(rate, samples);
}

// A standard MIDI file of two short notes, about 0.3 s at 120 beats a minute.
std::string Midi() {
    std::string track;
    track += std::string("\x00\xFF\x51\x03\x07\xA1\x20", 7);  // tempo 500000 us a beat
    track += std::string("\x00\x90\x3C\x64\x1C\x80\x3C\x40", 8);
    track += std::string("\x00\x90\x40\x64\x1C\x80\x40\x40", 8);
    track += std::string("\x00\xFF\x2F\x00", 4);  // end of track
    std::string midi = "MThd";
    PutBE(midi, 6, 4);
    PutBE(midi, 0, 2);   // format 0
    PutBE(midi, 1, 2);   // one track
    PutBE(midi, 96, 2);  // ticks a beat
    midi += "MTrk";
    PutBE(midi, static_cast<std::uint32_t>(track.size()), 4);
    return midi + track;
}

// A standard MIDI file of about 3 s: a note at the start, another 2 s after the first ends.
std::string LongMidi() {
    std::string track;
    track += std::string("\x00\xFF\x51\x03\x07\xA1\x20", 7);          // tempo 500000 us a beat
    track += std::string("\x00\x90\x3C\x64\x60\x80\x3C\x40", 8);      // 0.5 s
    track += std::string("\x83\x00\x90\x40\x64\x60\x80\x40\x40", 9);  // 2 s later
    track += std::string("\x00\xFF\x2F\x00", 4);
    std::string midi = "MThd";
    PutBE(midi, 6, 4);
    PutBE(midi, 0, 2);
    PutBE(midi, 1, 2);
    PutBE(midi, 96, 2);
    midi += "MTrk";
    PutBE(midi, static_cast<std::uint32_t>(track.size()), 4);
    return midi + track;
}

// The RIFF wrapper around a MIDI file ("RMID" with one "data" chunk).
std::string Rmi() {
    const std::string midi = Midi();
    std::string body = "RMIDdata";
    PutLE(body, static_cast<std::uint32_t>(midi.size()), 4);
    body += midi;
    if (midi.size() % 2 != 0)
        body += '\0';
    std::string rmi = "RIFF";
    PutLE(rmi, static_cast<std::uint32_t>(body.size()), 4);
    return rmi + body;
}

std::string RandomBytes(std::size_t count) {
    std::mt19937 generator(20240611);
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string Uri(const fs::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::string result = uri != nullptr ? uri : "";
    g_free(uri);
    return result;
}

// ---- Tagged files ----

std::string Cp1251(const std::string& utf8) {
    gsize written = 0;
    gchar* text = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), "WINDOWS-1251", "UTF-8",
                            nullptr, &written, nullptr);
    std::string result(text != nullptr ? text : "", written);
    g_free(text);
    return result;
}

// Encodes a short tone with `encoder` (and `muxer`) into `file`, the tags set on the encoder as a
// tagging program sets them. False when GStreamer cannot.
bool EncodeTagged(const fs::path& file, const std::string& encoder, const std::string& muxer,
                  const lumetra::platform::TrackTags& tags) {
    const std::string description = "audiotestsrc num-buffers=20 ! audioconvert ! " + encoder +
                                    " name=encoder ! " + (muxer.empty() ? "" : muxer + " ! ") +
                                    "filesink location=\"" + file.string() + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        g_clear_error(&error);
        return false;
    }
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    gst_tag_setter_add_tags(GST_TAG_SETTER(element), GST_TAG_MERGE_REPLACE, GST_TAG_TITLE,
                            tags.title.c_str(), GST_TAG_ARTIST, tags.artist.c_str(), GST_TAG_ALBUM,
                            tags.album.c_str(), GST_TAG_TRACK_NUMBER,
                            static_cast<guint>(tags.trackNumber), nullptr);
    gst_object_unref(element);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool done = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end != nullptr)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return done;
}

// Adds CD-TEXT to the sheet `cue`: the disc's TITLE and PERFORMER, and each track's, in
// `encode`'s bytes.
void AddCdText(const fs::path& cue, const lumetra::platform::CdText& text,
               const std::function<std::string(const std::string&)>& encode) {
    std::istringstream lines(ReadFile(cue));
    std::string sheet = "PERFORMER \"" + encode(text.disc.performer) + "\"\nTITLE \"" +
                        encode(text.disc.title) + "\"\n";
    std::size_t track = 0;
    for (std::string line; std::getline(lines, line);) {
        sheet += line + "\n";
        if (line.find("TRACK") != std::string::npos && track < text.tracks.size()) {
            const auto& entry = text.tracks[track++];
            if (!entry.title.empty())
                sheet += "    TITLE \"" + encode(entry.title) + "\"\n";
            if (!entry.performer.empty())
                sheet += "    PERFORMER \"" + encode(entry.performer) + "\"\n";
        }
    }
    WriteFile(cue, sheet);
}

// ---- The main loop and the trace ----

// Runs the default main context, as the GUI thread's event loop would, until `done` or `limit`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(2ms);
    }
    return true;
}

void RunFor(std::chrono::milliseconds time) {
    RunUntil([] { return false; }, time);
}

// The events written to the trace after `mark` (a length of the trace file), without times.
std::vector<std::string> TraceSince(std::size_t mark) {
    const std::string text = fs::exists(TraceFile()) ? ReadFile(TraceFile()) : std::string();
    return lumetra::test::TraceEvents(text.size() > mark ? text.substr(mark) : std::string());
}

std::size_t TraceMark() {
    return fs::exists(TraceFile()) ? fs::file_size(TraceFile()) : 0;
}

bool Contains(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// Position of `event` in `events`, or -1.
int IndexOf(const std::vector<std::string>& events, const std::string& event, int from = 0) {
    for (int i = from; i < static_cast<int>(events.size()); ++i) {
        if (events[i] == event)
            return i;
    }
    return -1;
}

// A drive holding an audio CD whose tracks are the given URIs.
class StubDrive : public DiscDrive {
  public:
    explicit StubDrive(std::vector<std::string> tracks) : tracks_(std::move(tracks)) {}
    std::string Name() const override { return "stub"; }
    lumetra::platform::DriveType Type() const override {
        return lumetra::platform::DriveType::CdRom;
    }
    lumetra::platform::VolumeInfo ReadVolume() override { return {"Audio CD", "CDFS"}; }
    fs::path Root() const override { return {}; }
    std::vector<std::string> AudioTracks() const override { return tracks_; }

  private:
    std::vector<std::string> tracks_;
};

// ---- Fixture ----

class MediaDevice : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        WriteFile(File("tone.wav"), Wav(0.3));
        WriteFile(File("long.wav"), Wav(1.5));
        WriteFile(File("three.wav"), Wav(3.0));
        WriteFile(File("notes.mid"), Midi());
        WriteFile(File("three.mid"), LongMidi());
        WriteFile(File("notes.rmi"), Rmi());
        WriteFile(File("random.mp3"), RandomBytes(4000));
        WriteFile(File("empty.mp3"), "");
        WriteFile(File("words.mp3"), "These are words, not music.\n");
        // The decoder follows the content, not the name.
        WriteFile(File("wave-named.mid"), Wav(0.3));
        WriteFile(File("odd name #1 %41 \xFF\xFE.wav"), Wav(0.3));
        const std::string lame = "lame --nohist --quiet -b 32 '" + File("tone.wav").string() +
                                 "' '" + File("tone.mp3").string() + "'";
        lameStatus_ = std::system(lame.c_str());
        const std::string lameThree = "lame --nohist --quiet -b 32 '" + File("three.wav").string() +
                                      "' '" + File("three.mp3").string() + "'";
        if (lameStatus_ == 0)
            lameStatus_ = std::system(lameThree.c_str());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path File(const std::string& name) { return *dir_ / name; }

    void SetUp() override {
        device_ = std::make_unique<GstMediaDevice>(drive_.get());
        device_->SetNotifyHandler([this] { seen_.push_back(device_->LastNotifyValue()); });
    }

    void UseDisc(std::vector<std::string> tracks) {
        device_.reset();
        drive_ = std::make_unique<StubDrive>(std::move(tracks));
        SetUp();
        device_->SetDeviceType(DeviceType::CdAudio);
    }

    // A new device on `drive`, with the CD audio type.
    void UseDrive(const DiscDrive& drive) {
        device_ = std::make_unique<GstMediaDevice>(&drive);
        seen_.clear();
        device_->SetNotifyHandler([this] { seen_.push_back(device_->LastNotifyValue()); });
        device_->SetDeviceType(DeviceType::CdAudio);
    }

    // Plays the CD of `drive` from track 1 until the play ends, and checks that it ended with
    // `end` and went to each of its `count` tracks in order, playable or not, reporting the
    // `failed` ones as unplayable. Gives how long the play took.
    Clock::duration PlayCdToTheEnd(const DiscDrive& drive, int count, NotifyValue end,
                                   const std::vector<int>& failed);

    void OpenFile(const std::string& name) {
        device_->SetFileName(File(name).string());
        device_->Open();
    }

    bool RunUntilNotified(std::size_t count, std::chrono::milliseconds limit = 10s) {
        return RunUntil([&] { return seen_.size() >= count; }, limit);
    }

    static inline TempDir* dir_ = nullptr;
    static inline int lameStatus_ = -1;
    std::unique_ptr<StubDrive> drive_;
    std::unique_ptr<GstMediaDevice> device_;
    std::vector<NotifyValue> seen_;
};

using Notes = std::vector<NotifyValue>;

// ---- Files ----

TEST_F(MediaDevice, EachKindOfFilePlaysToASuccessfulNotificationOnTheMainLoop) {
    ASSERT_EQ(lameStatus_, 0) << "lame could not encode the MP3";
    for (const char* name : {"tone.wav", "tone.mp3", "notes.mid", "notes.rmi", "wave-named.mid",
                             "odd name #1 %41 \xFF\xFE.wav"}) {
        SCOPED_TRACE(name);
        seen_.clear();
        const std::size_t mark = TraceMark();
        ASSERT_NO_THROW(OpenFile(name));
        EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
        EXPECT_EQ(device_->Tracks(), 1);

        const auto start = Clock::now();
        device_->Play();
        EXPECT_EQ(device_->Mode(), MediaMode::Playing);
        EXPECT_TRUE(seen_.empty()) << "notified inside Play";
        ASSERT_TRUE(RunUntilNotified(1));
        const auto took = Clock::now() - start;

        EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
        EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
        // The silent sink runs in real time: the notification comes when the sound would end.
        EXPECT_GE(took, 200ms);
        const auto events = TraceSince(mark);
        // The trace escapes bytes of a name that are no UTF-8.
        EXPECT_TRUE(
            Contains(events, "open " + lumetra::platform::EscapeForTrace(File(name).string())));
        EXPECT_LT(IndexOf(events, "play"), IndexOf(events, "notify successful"));
        device_->Close();
    }
    RunFor(200ms);
    EXPECT_EQ(seen_.size(), 1u) << "a play was notified twice";
}

TEST_F(MediaDevice, FilesThatCannotBeDecodedFailAtOpenAndLeaveNothingOpen) {
    const std::string withNul("bad\0.wav", 8);
    for (const std::string& name :
         {std::string("random.mp3"), std::string("empty.mp3"), std::string("words.mp3"),
          std::string("missing.mp3"), withNul}) {
        SCOPED_TRACE(name);
        OpenFile("tone.wav");  // an open file is closed by the failing Open
        const std::size_t mark = TraceMark();
        device_->SetFileName(File(name).string());
        EXPECT_THROW(device_->Open(), MediaError);
        EXPECT_EQ(device_->Mode(), MediaMode::NotReady);
        EXPECT_EQ(device_->Tracks(), 0);
        EXPECT_THROW(device_->Play(), MediaError);
        EXPECT_FALSE(Contains(TraceSince(mark), "open " + File(name).string()));
    }
    device_->SetFileName("");
    EXPECT_THROW(device_->Open(), MediaError);
    RunFor(100ms);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(MediaDevice, StopAbortsThePlayAndKeepsTheFileOpen) {
    OpenFile("tone.wav");
    device_->Play();
    RunFor(50ms);
    const std::size_t mark = TraceMark();
    device_->Stop();
    EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
    EXPECT_TRUE(seen_.empty()) << "notified inside Stop";
    ASSERT_TRUE(RunUntilNotified(1));
    EXPECT_EQ(seen_, Notes{NotifyValue::Aborted});
    EXPECT_EQ(TraceSince(mark), (std::vector<std::string>{"stop", "notify aborted"}));
    RunFor(500ms);  // longer than the file: a stopped play never ends on its own
    EXPECT_EQ(seen_.size(), 1u);

    device_->Play();  // plays on from where it stood
    ASSERT_TRUE(RunUntilNotified(2));
    EXPECT_EQ(seen_.back(), NotifyValue::Successful);
}

TEST_F(MediaDevice, CloseAbortsThePlayAndLeavesNothingOpen) {
    OpenFile("tone.wav");
    device_->Play();
    device_->Close();
    EXPECT_EQ(device_->Mode(), MediaMode::NotReady);
    EXPECT_EQ(device_->Tracks(), 0);
    EXPECT_THROW(device_->Play(), MediaError);
    device_->Close();  // harmless
    device_->Stop();   // harmless
    ASSERT_TRUE(RunUntilNotified(1));
    RunFor(500ms);
    EXPECT_EQ(seen_, Notes{NotifyValue::Aborted});
}

TEST_F(MediaDevice, ASecondPlaySupersedesTheFirst) {
    OpenFile("tone.wav");
    device_->Play();
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(2));
    EXPECT_EQ(seen_, (Notes{NotifyValue::Superseded, NotifyValue::Successful}));
}

TEST_F(MediaDevice, PlayAfterTheEndStartsTheFileAgain) {
    OpenFile("tone.wav");
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(1));
    const auto start = Clock::now();
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(2));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(seen_, (Notes{NotifyValue::Successful, NotifyValue::Successful}));
}

TEST_F(MediaDevice, PauseHoldsThePlayUntilItContinues) {
    OpenFile("tone.wav");
    device_->Play();
    RunFor(50ms);
    const std::size_t mark = TraceMark();
    device_->Pause();
    EXPECT_EQ(device_->Mode(), MediaMode::Paused);
    RunFor(600ms);  // twice the file's length
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(device_->Mode(), MediaMode::Paused);
    EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"pause"});

    device_->Pause();
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);
    ASSERT_TRUE(RunUntilNotified(1));
    EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
}

TEST_F(MediaDevice, AHandlerCanOpenAndPlayTheNextFile) {
    // What the engine does at the end of each file.
    std::vector<std::string> playlist = {"notes.mid", "tone.wav"};
    device_->SetNotifyHandler([&] {
        seen_.push_back(device_->LastNotifyValue());
        if (device_->LastNotifyValue() != NotifyValue::Successful || playlist.empty())
            return;
        device_->Stop();
        device_->Close();
        OpenFile(playlist.front());
        playlist.erase(playlist.begin());
        device_->Play();
    });
    const std::size_t mark = TraceMark();
    OpenFile("tone.mp3");
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(3));
    RunFor(100ms);
    EXPECT_EQ(seen_, Notes(3, NotifyValue::Successful));
    const auto events = TraceSince(mark);
    const int mid = IndexOf(events, "open " + File("notes.mid").string());
    EXPECT_GT(mid, 0);
    EXPECT_GT(IndexOf(events, "open " + File("tone.wav").string(), mid), mid);
}

TEST_F(MediaDevice, VolumeIsTracedAndPlayingGoesOnAtAnyLevel) {
    const std::size_t mark = TraceMark();
    device_->SetVolume(0xCCCCCCCC);
    device_->SetVolume(0x00000000);
    EXPECT_EQ(TraceSince(mark), (std::vector<std::string>{"volume CCCCCCCC", "volume 00000000"}));
    OpenFile("tone.wav");
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(1));
    EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
}

TEST_F(MediaDevice, BeepReturnsAtOnceAndLeavesTheMusicAlone) {
    OpenFile("tone.wav");
    device_->Play();
    const std::size_t mark = TraceMark();
    const auto start = Clock::now();
    device_->Beep();
    device_->Beep();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(IndexOf(TraceSince(mark), "beep"), 0);
    ASSERT_TRUE(RunUntilNotified(1));
    RunFor(300ms);  // the beeps end on the main loop too
    EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
}

// ---- Where in the track ----

// How far into its track the device stands, in milliseconds; -1 when it cannot tell.
std::int64_t Milliseconds(const lumetra::platform::MediaDevice& device) {
    return device.Position().value_or(-1);
}

TEST_F(MediaDevice, AFileTellsItsPositionAndLengthAndASeekLandsWhereItWasSent) {
    ASSERT_EQ(lameStatus_, 0) << "lame could not encode the MP3";
    for (const char* name : {"three.wav", "three.mp3"}) {
        SCOPED_TRACE(name);
        seen_.clear();
        EXPECT_FALSE(device_->Position()) << "nothing is open";
        EXPECT_FALSE(device_->Length());
        EXPECT_FALSE(device_->CanSeek());
        EXPECT_THROW(device_->Seek(1000), MediaError);

        ASSERT_NO_THROW(OpenFile(name));
        ASSERT_TRUE(device_->Position());
        EXPECT_NEAR(Milliseconds(*device_), 0, 200);
        EXPECT_TRUE(device_->CanSeek());

        // Stopped: the seek lands, the device stays stopped, and the play starts there.
        const std::size_t mark = TraceMark();
        device_->Seek(2000);
        EXPECT_NEAR(Milliseconds(*device_), 2000, 200);
        EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
        EXPECT_TRUE(Contains(TraceSince(mark), "seek 2000"));
        const auto start = Clock::now();
        device_->Play();
        // A WAV file tells its length at once; an MP3 file once it has played a little.
        ASSERT_TRUE(RunUntil([&] { return device_->Length().has_value(); }, 2s));
        EXPECT_NEAR(*device_->Length(), 3000, 200);
        ASSERT_TRUE(RunUntilNotified(1));
        EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
        EXPECT_LT(Clock::now() - start, 2800ms) << "the whole file played";

        // After the end, a seek makes the next play start at that place rather than at the
        // beginning.
        device_->Seek(1000);
        EXPECT_NEAR(Milliseconds(*device_), 1000, 200);
        device_->Play();
        RunFor(300ms);
        EXPECT_GE(Milliseconds(*device_), 1000 - 200);

        // Playing and paused: the seek lands, and the device goes on as it was.
        auto sent = Clock::now();
        device_->Seek(500);
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        EXPECT_GE(Milliseconds(*device_), 500 - 200);
        EXPECT_LE(Milliseconds(*device_), 500 + 200 + since.count());
        EXPECT_EQ(device_->Mode(), MediaMode::Playing);
        device_->Pause();
        device_->Seek(2500);
        EXPECT_NEAR(Milliseconds(*device_), 2500, 200);
        EXPECT_EQ(device_->Mode(), MediaMode::Paused);
        RunFor(200ms);
        EXPECT_NEAR(Milliseconds(*device_), 2500, 200) << "a paused device stays where it is";
        EXPECT_EQ(seen_.size(), 1u) << "a seek ends no play";

        // Past the end: held to the end, where the play ends as at its natural end.
        device_->Pause();
        device_->Seek(60'000);
        ASSERT_TRUE(RunUntilNotified(2));
        EXPECT_EQ(seen_.back(), NotifyValue::Successful);
        device_->Close();
        EXPECT_FALSE(device_->Position());
    }
}

// A MIDI file is moved in as any other: the device says it can, and a seek lands, playing or not.
TEST_F(MediaDevice, AMidiFileSaysItCanSeekAndASeekLands) {
    ASSERT_NO_THROW(OpenFile("three.mid"));
    device_->Play();
    ASSERT_TRUE(RunUntil([&] { return device_->Length().has_value(); }, 2s));
    EXPECT_NEAR(*device_->Length(), 3000, 300);
    EXPECT_TRUE(device_->CanSeek());
    device_->Seek(2000);
    EXPECT_GE(Milliseconds(*device_), 2000 - 200);
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);
    device_->Pause();
    EXPECT_TRUE(device_->CanSeek());
    device_->Seek(1000);
    EXPECT_NEAR(Milliseconds(*device_), 1000, 200);
    EXPECT_EQ(device_->Mode(), MediaMode::Paused);
    // Past any length a stream could have: held to the end, where the play ends.
    device_->Pause();
    device_->Seek(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(RunUntilNotified(1));
    EXPECT_EQ(seen_.back(), NotifyValue::Successful);
}

TEST_F(MediaDevice, ACdTrackTellsItsNumberPositionAndLengthAndSeeksWithinItself) {
    UseDisc({Uri(File("tone.wav")), Uri(File("three.wav")), Uri(File("tone.wav"))});
    device_->Open();
    device_->SetStartPos(2);
    device_->Play();
    // The track loads on its way to playing.
    ASSERT_TRUE(RunUntil([&] { return device_->Position() && device_->Length(); }));
    EXPECT_EQ(device_->Track(), 2);
    EXPECT_NEAR(*device_->Length(), 3000, 200);
    EXPECT_TRUE(device_->CanSeek());
    device_->Seek(2500);
    EXPECT_EQ(device_->Track(), 2);
    EXPECT_GE(Milliseconds(*device_), 2500 - 200);
    EXPECT_LE(Milliseconds(*device_), 2500 + 400);
    // On to the next track by itself, which counts from its own start.
    ASSERT_TRUE(RunUntil([&] { return device_->Position() && device_->Track() == 3; }));
    EXPECT_LT(Milliseconds(*device_), 400);
    EXPECT_NEAR(device_->Length().value_or(-1000), 300, 200);
    ASSERT_TRUE(RunUntilNotified(1));
    EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
}

TEST_F(MediaDevice, ATrackOfACdImageTellsItsPositionAndLengthAndSeeksWithinItself) {
    const TempDir tray;
    // Tracks of 3 s and 2 s (75 sectors a second).
    lumetra::test::WriteCdImage(tray.path() / "disc.cue", {{true, 3 * 75}, {true, 2 * 75}});
    auto drive = std::make_unique<VirtualDrive>(tray.path());
    ASSERT_EQ(drive->AudioTracks().size(), 2u);
    device_ = std::make_unique<GstMediaDevice>(drive.get());
    device_->SetNotifyHandler([this] { seen_.push_back(device_->LastNotifyValue()); });
    device_->SetDeviceType(DeviceType::CdAudio);
    device_->Open();
    ASSERT_EQ(device_->Tracks(), 2);
    // The table of contents tells the length before any sound is read.
    EXPECT_EQ(device_->Length(), 3000);
    device_->SetStartPos(1);
    device_->Play();
    ASSERT_TRUE(RunUntil([&] { return device_->Position() && device_->Length(); }));
    EXPECT_EQ(device_->Track(), 1);
    EXPECT_NEAR(*device_->Length(), 3000, 200);
    device_->Seek(2000);
    EXPECT_EQ(device_->Track(), 1);
    EXPECT_GE(Milliseconds(*device_), 2000 - 200);
    EXPECT_LE(Milliseconds(*device_), 2000 + 400);
    ASSERT_TRUE(RunUntil(
        [&] { return device_->Position() && device_->Track() == 2 && device_->Length(); }));
    EXPECT_NEAR(*device_->Length(), 2000, 200);
    EXPECT_LT(Milliseconds(*device_), 1000);
    device_->Close();
    EXPECT_FALSE(device_->Length()) << "the closed CD's length outlived it";
    device_.reset();  // before the drive it lists the tracks of
}

TEST_F(MediaDevice, NextAndPreviousNeedTheCd) {
    OpenFile("tone.wav");
    EXPECT_THROW(device_->Next(), MediaError);
    EXPECT_THROW(device_->Previous(), MediaError);
}

// ---- The CD audio device ----

TEST_F(MediaDevice, TheCdPlaysFromTheStartPositionToTheEndOfTheDisc) {
    UseDisc({Uri(File("tone.wav")), Uri(File("notes.mid")), Uri(File("tone.mp3"))});
    struct Case {
        int startPos;
        std::vector<std::string> tracks;
    };
    for (const Case& c : {Case{1, {"track 1", "track 2", "track 3"}}, Case{3, {"track 3"}}}) {
        SCOPED_TRACE(c.startPos);
        seen_.clear();
        device_->SetStartPos(c.startPos);
        device_->Open();
        EXPECT_EQ(device_->Tracks(), 3);
        EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
        const std::size_t mark = TraceMark();
        device_->Play();
        EXPECT_EQ(device_->StartPos(), c.startPos);
        if (c.tracks.size() > 1) {
            ASSERT_TRUE(RunUntil([&] { return Contains(TraceSince(mark), "track 2"); }));
            EXPECT_EQ(device_->Mode(), MediaMode::Playing) << "between tracks";
            EXPECT_TRUE(seen_.empty()) << "the end of a track is no end of play";
        }
        ASSERT_TRUE(RunUntilNotified(1));
        RunFor(100ms);
        EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
        EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
        std::vector<std::string> tracks;
        for (const std::string& event : TraceSince(mark)) {
            if (event.starts_with("track "))
                tracks.push_back(event);
        }
        EXPECT_EQ(tracks, c.tracks);
        device_->Close();
    }
}

TEST_F(MediaDevice, TheCdStartsAgainAtTrackOneAfterItsEnd) {
    UseDisc({Uri(File("tone.wav")), Uri(File("tone.wav"))});
    device_->Open();
    const std::size_t mark = TraceMark();
    device_->SetStartPos(2);
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(1));
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(2));
    const auto events = TraceSince(mark);
    EXPECT_GT(IndexOf(events, "track 1", IndexOf(events, "notify successful")), 0);
    EXPECT_EQ(seen_, Notes(2, NotifyValue::Successful));
}

TEST_F(MediaDevice, NextAndPreviousMoveBetweenTracksAndPlayOn) {
    UseDisc({Uri(File("long.wav")), Uri(File("long.wav"))});
    device_->Open();
    device_->Play();
    RunFor(100ms);
    std::size_t mark = TraceMark();
    device_->Next();
    device_->Next();  // already on the last track: stays there
    EXPECT_EQ(TraceSince(mark), (std::vector<std::string>{"track 2", "track 2"}));
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);

    RunFor(100ms);
    mark = TraceMark();
    device_->Previous();  // within the first second of track 2: back to track 1
    EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"track 1"});
    device_->Next();

    RunFor(1200ms);  // past the first second of track 2
    mark = TraceMark();
    device_->Previous();  // to the start of the current track
    EXPECT_EQ(TraceSince(mark), std::vector<std::string>{"track 2"});
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);
    EXPECT_TRUE(seen_.empty());

    ASSERT_TRUE(RunUntilNotified(1));
    RunFor(100ms);
    EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
}

TEST_F(MediaDevice, PauseOnTheCdHoldsAndContinues) {
    UseDisc({Uri(File("tone.wav"))});
    device_->Open();
    device_->Play();
    device_->Pause();
    EXPECT_EQ(device_->Mode(), MediaMode::Paused);
    RunFor(500ms);
    EXPECT_TRUE(seen_.empty());
    device_->Pause();
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);
    ASSERT_TRUE(RunUntilNotified(1));
    EXPECT_EQ(seen_, Notes{NotifyValue::Successful});
}

TEST_F(MediaDevice, ATrackThatCannotBePlayedEndsThePlayWithFailure) {
    UseDisc({Uri(File("tone.wav")), Uri(File("random.mp3"))});
    device_->Open();
    device_->Play();
    ASSERT_TRUE(RunUntilNotified(1));
    RunFor(100ms);
    EXPECT_EQ(seen_, Notes{NotifyValue::Failure});
    EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
}

// A virtual tray holding an audio CD of the given files (copied from the fixture's folder as
// track01..., in that order).
class AudioCdTray {
  public:
    explicit AudioCdTray(const std::vector<fs::path>& files) {
        WriteFile(dir_ / "label", "Audio CD\n");
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string name =
                "track0" + std::to_string(i + 1) + files[i].extension().string();
            fs::create_directories(dir_ / "disc");
            fs::copy_file(files[i], dir_ / "disc" / name);
        }
    }
    const fs::path& Path() const { return dir_.path(); }

  private:
    TempDir dir_;
};

// The "track <n>" events of a trace.
std::vector<std::string> TrackEvents(const std::vector<std::string>& events) {
    std::vector<std::string> tracks;
    for (const std::string& event : events) {
        if (event.starts_with("track "))
            tracks.push_back(event);
    }
    return tracks;
}

// The "error track <n>" events of a trace, as track numbers.
std::vector<int> FailedTracks(const std::vector<std::string>& events) {
    std::vector<int> failed;
    for (const std::string& event : events) {
        if (event.starts_with("error track "))
            failed.push_back(std::atoi(event.c_str() + std::string("error track ").size()));
    }
    return failed;
}

Clock::duration MediaDevice::PlayCdToTheEnd(const DiscDrive& drive, int count, NotifyValue end,
                                            const std::vector<int>& failed) {
    UseDrive(drive);
    device_->SetStartPos(1);
    EXPECT_NO_THROW(device_->Open());
    EXPECT_EQ(device_->Tracks(), count);
    const std::size_t mark = TraceMark();
    const auto started = Clock::now();
    EXPECT_NO_THROW(device_->Play());
    EXPECT_TRUE(RunUntilNotified(1)) << "the play never ended";
    const Clock::duration took = Clock::now() - started;
    RunFor(100ms);
    EXPECT_EQ(seen_, Notes{end});
    EXPECT_EQ(device_->Mode(), MediaMode::Stopped);
    const auto events = TraceSince(mark);
    std::vector<std::string> allTracks;
    for (int i = 1; i <= count; ++i) allTracks.push_back("track " + std::to_string(i));
    EXPECT_EQ(TrackEvents(events), allTracks);
    EXPECT_EQ(FailedTracks(events), failed);
    device_.reset();
    return took;
}

TEST_F(MediaDevice, TracksThatCannotBeDecodedAreSkippedAndNeverStopTheCdFromOpening) {
    struct Case {
        const char* disc;
        std::vector<const char*> files;
        std::vector<int> failed;  // the tracks reported as unplayable
        NotifyValue end;
    };
    const std::vector<Case> cases = {
        {"bad first track", {"random.mp3", "tone.wav", "tone.wav"}, {1}, NotifyValue::Successful},
        {"bad middle track", {"tone.wav", "words.mp3", "tone.mp3"}, {2}, NotifyValue::Successful},
        {"nothing playable", {"random.mp3", "empty.mp3"}, {1, 2}, NotifyValue::Failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc);
        std::vector<fs::path> files;
        for (const char* name : c.files) files.push_back(File(name));
        AudioCdTray tray(files);
        const VirtualDrive drive(tray.Path());
        PlayCdToTheEnd(drive, static_cast<int>(c.files.size()), c.end, c.failed);
    }
}

TEST_F(MediaDevice, ABadTrackReachedByPreviousIsSkippedBackwards) {
    AudioCdTray tray({File("long.wav"), File("random.mp3"), File("long.wav")});
    const VirtualDrive drive(tray.Path());
    UseDrive(drive);
    device_->Open();
    device_->SetStartPos(3);
    device_->Play();
    const std::size_t mark = TraceMark();
    device_->Previous();  // within the first second of track 3: to track 2, which is bad
    ASSERT_TRUE(RunUntil([&] { return TrackEvents(TraceSince(mark)).size() >= 2; }));
    EXPECT_EQ(TrackEvents(TraceSince(mark)), (std::vector<std::string>{"track 2", "track 1"}));
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);
    EXPECT_TRUE(seen_.empty()) << "a skipped track is no end of play";
}

// A virtual tray holding a CD image of the given tracks (tests/support/SoundFiles.h).
class CdImageTray {
  public:
    explicit CdImageTray(const std::vector<lumetra::test::CdImageTrack>& tracks)
        : bin_(lumetra::test::WriteCdImage(dir_ / "disc.cue", tracks)) {}
    const fs::path& Path() const { return dir_.path(); }
    const fs::path& Bin() const { return bin_; }

  private:
    TempDir dir_;
    fs::path bin_;
};

TEST_F(MediaDevice, ACdImagePlaysThroughTheCdSourceAndSkipsWhatItCannotRead) {
    using lumetra::test::CdImageTrack;
    struct Case {
        const char* disc;
        std::vector<CdImageTrack> tracks;
        std::uintmax_t cutTo;     // the BIN's size after cutting; 0: left whole
        std::vector<int> failed;  // the tracks reported as unplayable
        NotifyValue end;
        std::chrono::milliseconds atLeast;  // the sound that played, in real time
    };
    const std::vector<Case> cases = {
        {"audio only", {{true, 38}, {true, 38}}, 0, {}, NotifyValue::Successful, 900ms},
        {"mixed mode, a data track first",
         {{false, 75}, {true, 38}, {true, 38}},
         0,
         {1},
         NotifyValue::Successful,
         900ms},
        // What the image holds of track 2 plays; track 3, which it lacks, is skipped.
        {"a BIN cut short in track 2",
         {{true, 38}, {true, 38}, {true, 38}},
         (38 + 10) * 2352 + 100,
         {3},
         NotifyValue::Failure,
         400ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc);
        CdImageTray tray(c.tracks);
        if (c.cutTo > 0)
            fs::resize_file(tray.Bin(), c.cutTo);
        const VirtualDrive drive(tray.Path());
        EXPECT_GE(PlayCdToTheEnd(drive, static_cast<int>(c.tracks.size()), c.end, c.failed),
                  c.atLeast)
            << "the tracks were not played in real time";
    }
}

TEST_F(MediaDevice, NextAndPreviousOnACdImageKeepTheOneSecondRule) {
    CdImageTray tray({{false, 75}, {true, 150}, {true, 150}});
    const VirtualDrive drive(tray.Path());
    UseDrive(drive);
    device_->Open();
    device_->SetStartPos(2);
    device_->Play();
    RunFor(300ms);
    std::size_t mark = TraceMark();
    device_->Next();
    RunFor(300ms);
    device_->Previous();  // within the first second of track 3: back to track 2
    RunFor(1300ms);
    device_->Previous();  // past it: track 2 from its start
    RunFor(200ms);
    EXPECT_EQ(TrackEvents(TraceSince(mark)),
              (std::vector<std::string>{"track 3", "track 2", "track 2"}));
    mark = TraceMark();
    device_->Previous();  // within the first second of track 2: to the data track, skipped
    ASSERT_TRUE(RunUntil([&] { return TrackEvents(TraceSince(mark)).size() >= 2; }));
    EXPECT_EQ(TrackEvents(TraceSince(mark)), (std::vector<std::string>{"track 1", "track 2"}));
    EXPECT_EQ(FailedTracks(TraceSince(mark)), std::vector<int>{1});
    EXPECT_EQ(device_->Mode(), MediaMode::Playing);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(MediaDevice, TheTagsOfEachKindOfFileAreThereOnceItIsOpenAndGoneWhenItCloses) {
    ASSERT_EQ(lameStatus_, 0) << "lame could not encode the MP3";
    using lumetra::platform::TrackTags;
    const std::string mp3 = ReadFile(File("tone.mp3"));
    const TrackTags star{"Звезда по имени Солнце", "Кино", "Звезда по имени Солнце", 3};
    const TrackTags blood{"Группа крови", "Кино", "Группа крови", 1};
    const TrackTags latin{"Nocturne", "Chopin", "Nocturnes", 2};
    struct Case {
        const char* kind;
        std::string name;
        std::function<bool(const fs::path&)> write;
        TrackTags expected;
    };
    const std::vector<Case> cases = {
        {"MP3, ID3v2.3 in UTF-16", "v23.mp3",
         [&](const fs::path& f) {
             return WriteFile(
                        f,
                        lumetra::test::Id3v2(3, star.title, star.artist, star.album, "3/10") + mp3),
                    true;
         },
         star},
        {"MP3, ID3v2.4 in UTF-8", "v24.mp3",
         [&](const fs::path& f) {
             return WriteFile(
                        f,
                        lumetra::test::Id3v2(4, blood.title, blood.artist, blood.album, "1") + mp3),
                    true;
         },
         blood},
        {"OGG Vorbis comments", "tagged.ogg",
         [&](const fs::path& f) { return EncodeTagged(f, "vorbisenc", "oggmux", star); }, star},
        {"FLAC", "tagged.flac",
         [&](const fs::path& f) { return EncodeTagged(f, "flacenc", "", latin); }, latin},
        {"WAV INFO", "info.wav",
         [&](const fs::path& f) {
             return WriteFile(f, lumetra::test::WithInfo(Wav(0.3), blood.title, blood.artist,
                                                         blood.album)),
                    true;
         },
         TrackTags{blood.title, blood.artist, blood.album, 0}},
        {"untagged WAV", "tone.wav", [](const fs::path&) { return true; }, TrackTags{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(c.write(File(c.name))) << "the file could not be written";
        OpenFile(c.name);
        // The stream's thread reads them once the file stands ready.
        RunUntil([&] { return device_->Tags() == c.expected; }, 5s);
        EXPECT_EQ(device_->Tags(), c.expected);
        // Played to its end and started again, the file still says the same.
        device_->Play();
        ASSERT_TRUE(RunUntilNotified(1));
        device_->Play();
        EXPECT_EQ(device_->Tags(), c.expected);
        device_->Close();
        EXPECT_TRUE(device_->Tags().empty()) << "the closed file's tags outlived it";
        RunUntilNotified(2);
        seen_.clear();
    }
}

TEST_F(MediaDevice, EachTrackOfACdImageHasItsCdTextInUtf8OrTheSheetsLegacyCodePage) {
    using lumetra::platform::CdText;
    using lumetra::platform::TrackTags;
    const CdText text{{"Группа крови", "Кино"}, {{"Группа крови", ""}, {"", ""}, {"Война", "Цой"}}};
    struct Case {
        const char* sheet;
        std::function<std::string(const std::string&)> encode;
    };
    const Case cases[] = {
        {"UTF-8", [](const std::string& t) { return t; }},
        {"Windows-1251", [](const std::string& t) { return Cp1251(t); }},
    };
    // Track 2 has no text of its own: the disc's performer, no title (the player names it).
    const std::vector<TrackTags> expected = {{"Группа крови", "Кино", "Группа крови", 1},
                                             {"", "Кино", "Группа крови", 2},
                                             {"Война", "Цой", "Группа крови", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        CdImageTray tray({{true, 38}, {true, 38}, {true, 38}});
        AddCdText(tray.Path() / "disc.cue", text, c.encode);
        const VirtualDrive drive(tray.Path());
        EXPECT_EQ(drive.AudioCdText(), text);
        UseDrive(drive);
        device_->Open();
        for (int track = 1; track <= 3; ++track) {
            SCOPED_TRACE("track " + std::to_string(track));
            device_->SetStartPos(track);
            device_->Play();
            EXPECT_EQ(device_->Tags(), expected[static_cast<std::size_t>(track - 1)]);
        }
        device_->Close();
        EXPECT_TRUE(device_->Tags().empty());
    }
    // A disc without CD-TEXT says nothing of itself.
    CdImageTray plain({{true, 38}});
    const VirtualDrive drive(plain.Path());
    UseDrive(drive);
    device_->Open();
    EXPECT_TRUE(device_->Tags().empty());
}

TEST_F(MediaDevice, TheCdCannotBeOpenedWithoutAnAudioCd) {
    device_->SetDeviceType(DeviceType::CdAudio);  // no drive at all
    EXPECT_THROW(device_->Open(), MediaError);
    UseDisc({});
    EXPECT_THROW(device_->Open(), MediaError);
    EXPECT_EQ(device_->Mode(), MediaMode::NotReady);
    EXPECT_EQ(device_->Tracks(), 0);

    UseDisc({Uri(File("tone.wav"))});
    device_->Open();
    device_->SetStartPos(2);  // beyond the disc
    EXPECT_THROW(device_->Play(), MediaError);
}

// ---- Seen from outside: objects left alive, memory, and what reaches stderr ----

// A run of tests/media_child.cpp under GStreamer's leaks tracer, which must be set before
// GStreamer starts and reports at its end.
struct ChildRun {
    lumetra::platform::ToolRun run;
    std::vector<std::string> liveObjects;  // what the tracer found alive at the end
    std::vector<std::string> trace;        // the child's trace, without times

    // The lines the child wrote to stdout and stderr.
    std::vector<std::string> OutputLines() const {
        std::vector<std::string> lines;
        std::istringstream text(run.output);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // What the child timed: each line "<call> <milliseconds>" it wrote, by the call's name.
    std::map<std::string, long long> Timings() const {
        std::map<std::string, long long> took;
        for (const std::string& line : OutputLines()) {
            std::istringstream fields(line);
            std::string name;
            long long ms = -1;
            if (fields >> name >> ms)
                took[name] = ms;
        }
        return took;
    }
};

// `audioSink`: LUMETRA_AUDIO_SINK for the child (null: unset, the device chooses the output);
// `environment`: more NAME=value settings for it.
ChildRun RunChild(const char* audioSink, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {}) {
    TempDir dir;
    const fs::path gstLog = dir / "gst.log";
    const fs::path trace = dir / "trace.log";
    std::vector<std::string> argv = {
        "env",
        "-u",
        "LUMETRA_AUDIO_SINK",
        "GST_TRACERS=leaks",
        "GST_DEBUG=GST_TRACER:7",
        "GST_DEBUG_NO_COLOR=1",
        "GST_DEBUG_FILE=" + gstLog.string(),
        "LUMETRA_TRACE=" + trace.string(),
    };
    if (audioSink != nullptr)
        argv.push_back(std::string("LUMETRA_AUDIO_SINK=") + audioSink);
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(LUMETRA_MEDIA_CHILD);
    argv.insert(argv.end(), args.begin(), args.end());

    ChildRun child;
    child.run = lumetra::platform::RunTool(argv, 180s);
    const std::string log = fs::exists(gstLog) ? ReadFile(gstLog) : std::string();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The tracer's record format line holds "%s" where a real record names a type.
        const auto at = line.find("object-alive, type-name=(string)");
        if (at != std::string::npos && line.find("(string)%s") == std::string::npos)
            child.liveObjects.push_back(line.substr(at));
    }
    child.trace = lumetra::test::TraceEvents(fs::exists(trace) ? ReadFile(trace) : std::string());
    return child;
}

TEST_F(MediaDevice, NoGStreamerObjectOutlivesTheDeviceAndMemoryStaysFlatOverAThousandOpens) {
    // The tracer is listening: an element leaked on purpose is found.
    const ChildRun control = RunChild(nullptr, {"leak"});
    ASSERT_TRUE(control.run.Succeeded()) << control.run.output << control.run.startError;
    ASSERT_FALSE(control.liveObjects.empty()) << "the leaks tracer reported nothing";

    // Two files and a CD of a bad and a good track a round, and a beep; the output takes the
    // sound as fast as it comes.
    AudioCdTray tray({File("random.mp3"), File("tone.wav")});
    constexpr int kRounds = 250;
    constexpr int kWarmUp = 50;
    const ChildRun churn =
        RunChild("fakesink sync=false",
                 {"churn", std::to_string(kRounds), std::to_string(kWarmUp), tray.Path().string(),
                  File("tone.wav").string(), File("tone.mp3").string()});
    ASSERT_TRUE(churn.run.Succeeded()) << churn.run.output;
    EXPECT_TRUE(churn.liveObjects.empty())
        << churn.liveObjects.size() << " objects alive, first: " << churn.liveObjects.front();

    std::size_t afterWarmUp = 0, atEnd = 0;
    int opens = 0;
    ASSERT_EQ(std::sscanf(churn.run.output.c_str(), "heap %zu %zu opens %d", &afterWarmUp, &atEnd,
                          &opens),
              3)
        << churn.run.output;
    EXPECT_EQ(opens, 4 * kRounds);
    // What GStreamer keeps in caches and per-thread pools wobbles by a few hundred kilobytes;
    // a leak of a stream's elements (kilobytes an open) grows by megabytes.
    const long long growth = static_cast<long long>(atEnd) - static_cast<long long>(afterWarmUp);
    EXPECT_LT(growth, 1024 * 1024)
        << "heap grew by " << growth << " bytes over " << 4 * (kRounds - kWarmUp) << " opens";

    // Nor of a CD image's, whose tracks play through the CD source: a data track, skipped, and
    // an audio track.
    CdImageTray image({{false, 10}, {true, 20}});
    const ChildRun cd = RunChild("fakesink sync=false", {"churn", "30", "10", image.Path().string(),
                                                         File("tone.wav").string()});
    ASSERT_TRUE(cd.run.Succeeded()) << cd.run.output;
    EXPECT_TRUE(cd.liveObjects.empty())
        << cd.liveObjects.size() << " objects alive, first: " << cd.liveObjects.front();
}

TEST_F(MediaDevice, NoCallWaitsForAnOutputThatStoppedAnswering) {
    const ChildRun child = RunChild(
        "lumetrablockingsink", {"bounds", File("long.wav").string(), File("tone.wav").string()});
    ASSERT_TRUE(child.run.Succeeded()) << child.run.output;
    std::map<std::string, long long> took = child.Timings();
    // The bound, and room for a machine whose cores are busy with other work: a call that waited
    // for the output would take until the gate opened, seconds later.
    const long long limit = GstMediaDevice::kCallBound.count() + 250;
    const char* const calls[] = {"pause", "continue", "position", "length", "canseek", "seek",
                                 "volume", "stop", "play", "beep", "close", "open", "play-other",
                                 "close-other",
                                 // A stream whose output stopped answering while playbin asked it
                                 // what it takes.
                                 "open-asking", "play-asking", "position-asking", "length-asking",
                                 "canseek-asking", "close-asking"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(took.contains(call)) << child.run.output;
        EXPECT_LE(took[call], limit);
        EXPECT_LE(took[std::string("loop-after-") + call], limit) << "the event loop waited";
    }
    EXPECT_NE(child.run.output.find("recovered"), std::string::npos)
        << "the device did not play on once the output answered: " << child.run.output;
    EXPECT_EQ(child.run.output.find("threw"), std::string::npos) << child.run.output;
    EXPECT_TRUE(child.liveObjects.empty()) << child.liveObjects.front();
}

// PipeWire's own sink says nothing when its server goes away: the stream just stands still. That
// is found all the same (the output no longer opens), traced, and the track plays on from where it
// stood once the server is back, to its successful end.
TEST_F(MediaDevice, AnOutputThatGoesAwayWithoutAWordIsFoundLostAndTheTrackPlaysOnWhenItIsBack) {
    const ChildRun child = RunChild("lumetravanishingsink", {"vanish", File("three.wav").string()});
    ASSERT_TRUE(child.run.Succeeded()) << child.run.output;
    EXPECT_NE(child.run.output.find("recovered"), std::string::npos) << child.run.output;
    const int lost = static_cast<int>(
        std::find_if(child.trace.begin(), child.trace.end(),
                     [](const std::string& e) { return e.starts_with("output lost "); }) -
        child.trace.begin());
    ASSERT_LT(lost, static_cast<int>(child.trace.size())) << testing::PrintToString(child.trace);
    const int back = IndexOf(child.trace, "output lumetravanishingsink", lost);
    ASSERT_GT(back, lost) << testing::PrintToString(child.trace);
    const auto reopen = std::find_if(child.trace.begin() + back, child.trace.end(),
                                     [](const std::string& e) { return e.starts_with("reopen "); });
    ASSERT_NE(reopen, child.trace.end());
    // Where it stood when the server went, half a second in (give or take a busy machine).
    const long long place = std::stoll(reopen->substr(7));
    EXPECT_GE(place, 200);
    EXPECT_LE(place, 1500);
    EXPECT_EQ(std::count_if(child.trace.begin(), child.trace.end(),
                            [](const std::string& e) { return e.starts_with("notify "); }),
              1);
    EXPECT_TRUE(child.liveObjects.empty()) << child.liveObjects.front();
}

// A slow disc: a drive that spins up, each read at a file's start taking 600 ms. Open returns
// within its bound all the same, with the file still being judged; the music starts once it has
// prerolled, and a file that proves undecodable only then is closed, its pending play notified
// Failure as the file's own failure (the output is not lost for it).
TEST_F(MediaDevice, OnASlowDiscOpenReturnsWithinItsBoundAndAnUndecodableFileFailsLater) {
    TempDir disc;
    const fs::path good = disc / "tone.wav";
    const fs::path bad = disc / "random.mp3";
    fs::copy_file(File("tone.wav"), good);
    fs::copy_file(File("random.mp3"), bad);
    const ChildRun child =
        RunChild("fakesink sync=true", {"slow", good.string(), bad.string()},
                 {std::string("LD_PRELOAD=") + LUMETRA_TEST_SLOW_READ_LIBRARY,
                  "LUMETRA_TEST_SLOW_READ_DIR=" + fs::canonical(disc.path()).string(),
                  "LUMETRA_TEST_SLOW_START_MS=600"});
    ASSERT_TRUE(child.run.Succeeded()) << child.run.output;
    std::map<std::string, long long> took = child.Timings();
    // The bound, and room for a machine whose cores are busy with other work: an Open that waited
    // for the verdict would take 600 ms at least.
    const long long limit = GstMediaDevice::kCallBound.count() + 250;
    for (const char* call : {"open-file", "position-file", "length-file", "play-file", "open-bad",
                             "position-bad", "length-bad", "play-bad", "loop"}) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(took.contains(call)) << child.run.output;
        EXPECT_LE(took[call], limit);
    }
    const auto lines = child.OutputLines();
    EXPECT_TRUE(Contains(lines, "file successful stopped")) << child.run.output;
    EXPECT_TRUE(Contains(lines, "bad failure notready")) << child.run.output;
    EXPECT_EQ(child.run.output.find("threw"), std::string::npos) << child.run.output;

    // Both were judged after Open returned; the bad one failed as a file, then was closed.
    EXPECT_TRUE(Contains(child.trace, "judging " + good.string()));
    EXPECT_TRUE(Contains(child.trace, "judging " + bad.string()));
    const int opened = IndexOf(child.trace, "open " + bad.string());
    const auto refused =
        std::find_if(child.trace.begin(), child.trace.end(), [&](const std::string& event) {
            return event.starts_with("error open " + bad.string() + ": ");
        });
    ASSERT_NE(refused, child.trace.end());
    const int refusedAt = static_cast<int>(refused - child.trace.begin());
    EXPECT_LT(opened, refusedAt);
    EXPECT_LT(refusedAt, IndexOf(child.trace, "notify failure"));
    EXPECT_LT(refusedAt, IndexOf(child.trace, "close", refusedAt));
    for (const std::string& event : child.trace) EXPECT_FALSE(event.starts_with("output lost"));
    EXPECT_TRUE(child.liveObjects.empty()) << child.liveObjects.front();
}

// The properties of each stream in a listing of `pactl list sink-inputs`.
std::vector<std::map<std::string, std::string>> StreamProperties(const std::string& listing) {
    std::vector<std::map<std::string, std::string>> streams;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Sink Input #")) {
            streams.emplace_back();
            continue;
        }
        const auto equals = line.find(" = \"");
        if (streams.empty() || equals == std::string::npos || line.back() != '"')
            continue;
        const auto start = line.find_first_not_of('\t');
        // pactl writes a quote inside a value as \".
        std::string value = line.substr(equals + 4, line.size() - equals - 5);
        for (auto at = value.find("\\\""); at != std::string::npos; at = value.find("\\\"", at))
            value.erase(at, 1);
        streams.back()[line.substr(start, equals - start)] = value;
    }
    return streams;
}

// A WAVE rip plays its audio data only: the first samples out are the first samples of the
// sound, left and right in their places, whatever chunks its header holds, and a disc of a file
// per track plays its tracks one after the other, nothing of their headers between them.
TEST_F(MediaDevice, AWaveRipPlaysItsAudioDataAndNothingOfItsHeader) {
    using lumetra::test::CdRamp;
    using lumetra::test::CdWave;
    constexpr int kFramesPerSector = 588;
    struct Case {
        const char* name;
        std::vector<std::string> files;  // WAVE files, each a track
        std::string sound;               // what must come out
    };
    const std::string one = CdRamp(60 * kFramesPerSector);
    const std::string two = CdRamp(45 * kFramesPerSector);
    const Case cases[] = {
        {"a plain header", {CdWave(one, false)}, one},
        {"a LIST chunk before the audio", {CdWave(one, true)}, one},
        {"a file per track", {CdWave(one, true), CdWave(two, false)}, one + two},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path tray = dir / "tray";
        std::string sheet;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const std::string name = "track" + std::to_string(i + 1) + ".wav";
            WriteFile(tray / name, c.files[i]);
            sheet += "FILE \"" + name + "\" WAVE\n  TRACK 0" + std::to_string(i + 1) +
                     " AUDIO\n    INDEX 01 00:00:00\n";
        }
        WriteFile(tray / "Rip.cue", sheet);
        // Each track is a stream of its own: the file gathers them.
        const fs::path out = dir / "out.raw";
        const std::string sink =
            "audioconvert ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! filesink append=true "
            "location=" +
            out.string();
        const ChildRun child = RunChild(sink.c_str(), {"cd", tray.string()});
        ASSERT_EQ(child.run.exitCode, 0) << child.run.output;
        const std::string sound = ReadFile(out);
        ASSERT_GE(sound.size(), 16u);
        EXPECT_EQ(sound.substr(0, 16), c.sound.substr(0, 16))
            << "the first frames are the first of the sound: left 1, right -1, then 2, -2";
        EXPECT_EQ(sound.size(), c.sound.size());
        EXPECT_TRUE(sound == c.sound) << "the sound differs from the rip's audio data";
    }
}

// GStreamer's cdiocddasrc puts its own libcdio log handler in place when it is made: what libcdio
// says afterwards (why a sheet or a disc cannot be read) still reaches the trace.
TEST_F(MediaDevice, LibcdioStillSpeaksToTheTraceAfterACdSourceWasMade) {
    const ChildRun child = RunChild("fakesink sync=false", {"cdio"});
    ASSERT_EQ(child.run.exitCode, 0) << child.run.output;
    EXPECT_NE(std::find(child.trace.begin(), child.trace.end(), "cdio after cdiocddasrc"),
              child.trace.end())
        << testing::PrintToString(child.trace);
}

TEST_F(MediaDevice, TheSoundServerIsToldWhatEachStreamIs) {
    const lumetra::test::PulseServer pulse;
    ASSERT_TRUE(pulse.Running()) << pulse.Log();
    TempDir listings;
    const lumetra::platform::ToolRun run = lumetra::platform::RunTool(
        {"env", "-u", "LUMETRA_AUDIO_SINK", "PULSE_SERVER=" + pulse.Address(),
         "LUMETRA_TRACE=" + (listings / "trace.log").string(), LUMETRA_MEDIA_CHILD, "streams",
         listings.path().string(), File("long.wav").string(), File("tone.mp3").string(),
         File("long.wav").string()},
        120s);
    ASSERT_TRUE(run.Succeeded()) << run.output << run.startError;
    ASSERT_EQ(lameStatus_, 0) << "lame could not encode the MP3";

    struct Expected {
        const char* listing;
        const char* role;
        const char* name;
    };
    const Expected expected[] = {
        {"1.txt", "music", "Вальс ля минор"},
        {"2.txt", "music", "Second \"song\""},
        {"3.txt", "event", "SoundOn"},
        {"4.txt", "event", "Beep"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.listing);
        const std::string listing = ReadFile(listings / e.listing);
        const auto streams = StreamProperties(listing);
        ASSERT_EQ(streams.size(), 1u) << listing;
        const auto& properties = streams.front();
        const auto value = [&](const std::string& key) {
            const auto found = properties.find(key);
            return found == properties.end() ? "(none)" : found->second;
        };
        EXPECT_EQ(value("media.role"), e.role) << listing;
        EXPECT_EQ(value("media.name"), e.name) << listing;
        EXPECT_EQ(value("application.name"), "Lumetra") << listing;
        EXPECT_EQ(value("application.icon_name"), "multimedia-player") << listing;
    }
}

TEST_F(MediaDevice, StderrHoldsAtMostOneClearLineAboutTheOutputWhateverTheFilePlayed) {
    // An MPEG-2.5 file of very low variable bit rate: its decoder asserts on its first frame.
    const fs::path lowRate = File("low-rate.mp3");
    const std::string lame = "lame --nohist --quiet -V 9 --resample 8 '" +
                             File("tone.wav").string() + "' '" + lowRate.string() + "'";
    ASSERT_EQ(std::system(lame.c_str()), 0) << "lame could not encode the MP3";
    const std::string silent = "media_child: no audio output; playing silently";
    struct Case {
        const char* audioSink;             // LUMETRA_AUDIO_SINK; null: unset
        std::vector<std::string> outputs;  // the output traced: one of these
        std::vector<std::string> lines;    // what stderr may hold besides `silent`
    };
    const std::vector<Case> cases = {
        {nullptr,
         {"output pulsesink", "output pipewiresink", "output alsasink",
          "output none: playing silently"},
         {}},
        {"fakesink sync=false", {"output fakesink sync=false"}, {}},
        {"no-such-sink",
         {"output pulsesink", "output pipewiresink", "output alsasink",
          "output none: playing silently"},
         {"media_child: LUMETRA_AUDIO_SINK \"no-such-sink\" is not a usable sink (no element "
          "\"no-such-sink\"); using the audio output instead"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audioSink != nullptr ? c.audioSink : "(unset)");
        const ChildRun child = RunChild(c.audioSink, {"play", lowRate.string()});
        EXPECT_TRUE(child.run.Succeeded()) << child.run.output;
        std::vector<std::string> unexpected;
        int silentLines = 0;
        for (const std::string& line : child.OutputLines()) {
            if (line == silent) {
                ++silentLines;
            } else if (std::find(c.lines.begin(), c.lines.end(), line) == c.lines.end()) {
                unexpected.push_back(line);
            }
        }
        EXPECT_LE(silentLines, 1);
        EXPECT_TRUE(unexpected.empty()) << "stderr: " << child.run.output;

        const auto output = std::find_if(child.trace.begin(), child.trace.end(),
                                         [](const auto& e) { return e.starts_with("output "); });
        ASSERT_NE(output, child.trace.end());
        EXPECT_NE(std::find(c.outputs.begin(), c.outputs.end(), *output), c.outputs.end())
            << *output;
        EXPECT_EQ(silentLines == 1, *output == "output none: playing silently");
        // GStreamer's own complaints are kept, in the trace.
        EXPECT_TRUE(std::any_of(child.trace.begin(), child.trace.end(), [](const auto& e) {
            return e.starts_with("gstreamer GStreamer-CRITICAL") &&
                   e.find("gst_element_set_state") != std::string::npos;
        }));
        EXPECT_TRUE(child.liveObjects.empty()) << child.liveObjects.front();
    }
}

// PipeWire's socket is found as PipeWire's own clients find it.
TEST(PipeWireSocket, IsFoundByTheRulesOfPipeWiresClients) {
    struct Case {
        const char* remote;
        const char* pipewireRuntime;
        const char* xdgRuntime;
        const char* userProfile;
        std::vector<fs::path> expected;
    };
    const Case cases[] = {
        {nullptr,
         nullptr,
         "/run/user/7",
         nullptr,
         {"/run/user/7/pipewire-0", "/run/pipewire/pipewire-0"}},
        {nullptr, "/pw", "/run/user/7", "/home/u", {"/pw/pipewire-0", "/run/pipewire/pipewire-0"}},
        {"", nullptr, "", "/home/u", {"/home/u/pipewire-0", "/run/pipewire/pipewire-0"}},
        {"pipewire-1",
         nullptr,
         "/run/user/7",
         nullptr,
         {"/run/user/7/pipewire-1", "/run/pipewire/pipewire-1"}},
        {"/srv/sound socket", "/pw", "/run/user/7", nullptr, {"/srv/sound socket"}},
        {nullptr, nullptr, nullptr, nullptr, {"/run/pipewire/pipewire-0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.remote ? c.remote : "-") << " "
                                        << (c.pipewireRuntime ? c.pipewireRuntime : "-") << " "
                                        << (c.xdgRuntime ? c.xdgRuntime : "-"));
        const lumetra::test::ScopedEnv remote("PIPEWIRE_REMOTE", c.remote);
        const lumetra::test::ScopedEnv pipewireRuntime("PIPEWIRE_RUNTIME_DIR", c.pipewireRuntime);
        const lumetra::test::ScopedEnv xdgRuntime("XDG_RUNTIME_DIR", c.xdgRuntime);
        const lumetra::test::ScopedEnv userProfile("USERPROFILE", c.userProfile);
        EXPECT_EQ(lumetra::platform::PipeWireSockets(), c.expected);
    }
}

// Gone means nobody listens: a server that is stopped, or behind with its connections, is there.
TEST(PipeWireSocket, TheServerIsGoneOnlyOnceNobodyListensOnItsSocket) {
    if (!lumetra::platform::NobodyListensOn("/run/pipewire/pipewire-0"))
        GTEST_SKIP() << "a system-wide PipeWire runs on this machine";
    TempDir runtime;
    const lumetra::test::ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);
    const lumetra::test::ScopedEnv pipewireRuntime("PIPEWIRE_RUNTIME_DIR", runtime.path().string());
    using lumetra::platform::PipeWireGone;
    EXPECT_TRUE(PipeWireGone()) << "no socket at all";

    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime / "pipewire-0").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(PipeWireGone()) << "a socket file nobody listens on";
    // A server that never accepts (stopped): its queue fills, and it is still there.
    ASSERT_EQ(listen(server, 1), 0);
    for (int look = 0; look < 5; ++look) EXPECT_FALSE(PipeWireGone()) << "look " << look;

    close(server);
    EXPECT_TRUE(PipeWireGone()) << "the file its killed server left";
}

}  // namespace
