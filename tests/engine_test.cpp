// The playback engine on doubles: a scripted media device, a settable drive, a window that
// records the track list and the status line. Music files are real (sparse) files, since the
// play-time filter looks at them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ChildProcess.h"
#include "StillClock.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "common/StoreWriter.h"
#include "platform/drive/FakeDrive.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/registry/MemoryRegistry.h"
#include "platform/text/FakeCollator.h"
#include "player/logic/MainMedi.h"
#include "player/logic/fakes/FakeEngineHost.h"

namespace {

namespace fs = std::filesystem;
using lumetra::SettingId;
using lumetra::platform::DeviceType;
using lumetra::platform::MediaMode;
using lumetra::platform::NotifyValue;
using lumetra::player::TMainMedi;
using lumetra::test::MakeSparseFile;
using lumetra::test::StillClock;
using lumetra::test::TempDir;

constexpr std::uintmax_t KB = 1024;
const std::string kNoDisc(lumetra::player::kNoDiscStatus);

class EngineTest : public testing::Test {
  protected:
    EngineTest() {
        unit.ProgramDir = program.path();
        unit.SoundsDir = program / "Sounds";
        for (const char* prompt : {"WasLoad", "InsertDisk", "SoundOn", "TernOff"}) {
            MakeSparseFile(unit.SoundsDir / (std::string(prompt) + ".mp3"), 10 * KB);
        }
        device.SetDeviceType(DeviceType::Automatic);
        engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->ApplyDefaults();
    }

    // A music file on the disc; big enough for the default limits unless told otherwise.
    std::string Track(const std::string& name, std::uintmax_t size = 300 * KB) {
        MakeSparseFile(disc / name, size);
        return (disc / name).string();
    }

    std::string Prompt(const std::string& name) const {
        return (unit.SoundsDir / (name + ".mp3")).string();
    }

    void InsertDisc() {
        drive.InsertDataDisc(disc.path());
        engine->CheckDisc();
    }

    // The playing file ends by itself and its notification arrives.
    void EndOfPlay(NotifyValue value = NotifyValue::Successful) {
        device.Complete(value);
        device.DeliverNotifications();
    }

    bool Playing(const std::string& file) const {
        return device.Opened() == file && device.Mode() == MediaMode::Playing;
    }

    TempDir disc;
    TempDir program;
    lumetra::platform::FakeMediaDevice device;
    lumetra::platform::FakeDrive drive;
    lumetra::player::FakeEngineHost host{&device};
    StillClock clock;
    lumetra::platform::FakeCollator collator;
    lumetra::player::PlayerUnit unit;
    std::unique_ptr<TMainMedi> engine;
};

TEST_F(EngineTest, StartsWithTheFirstPlayableFile) {
    struct Case {
        const char* name;
        std::vector<std::string> unopenable;  // files the device cannot open
        int current;
    };
    for (const Case& c : {Case{"RefusedBySize", {}, 3}, Case{"DeviceFails", {"04.mp3"}, 4}}) {
        SCOPED_TRACE(c.name);
        engine.reset();
        device = lumetra::platform::FakeMediaDevice();
        engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->ApplyDefaults();
        for (const char* small : {"01.mp3", "02.mp3", "03.mp3"}) Track(small, 150 * KB);
        Track("04.mp3");
        Track("05.mp3");
        for (const std::string& file : c.unopenable) device.FailOpenOf((disc / file).string());

        InsertDisc();
        const std::string& playing = engine->FileList[c.current];
        EXPECT_TRUE(Playing(playing));
        EXPECT_EQ(engine->Current, c.current);
        EXPECT_TRUE(engine->Active);
        EXPECT_EQ(host.status,
                  "Текущий файл: Файл №" + std::to_string(c.current + 1) + "\\5   " + playing);
        EXPECT_EQ(host.shownList(), &engine->FileList);
        EXPECT_EQ(host.rows, engine->FileList.size());
        drive.Eject();
        engine->CheckDisc();
    }
}

struct EndCase {
    const char* name;
    bool endless;
    bool lastRefused;
    bool wraps;
    int current;  // where Current stands at the end
};

class EndOfListTest : public EngineTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EndOfListTest, LastEntryEnds) {
    const EndCase& c = GetParam();
    const std::string first = Track("a.mp3");
    const std::string second = Track("b.mp3");
    const std::string third = Track("c.mp3", c.lastRefused ? 100 * KB : 300 * KB);
    engine->EndLessPlay = c.endless;
    InsertDisc();
    ASSERT_TRUE(Playing(first));
    EndOfPlay();
    ASSERT_TRUE(Playing(second));
    if (!c.lastRefused) {
        EndOfPlay();
        ASSERT_TRUE(Playing(third));
    }
    const std::string statusBefore = host.status;
    EndOfPlay();
    EXPECT_EQ(Playing(first), c.wraps);
    EXPECT_EQ(engine->Current, c.current);
    EXPECT_TRUE(engine->Active);
    if (!c.wraps) {
        EXPECT_NE(device.Mode(), MediaMode::Playing);
        EXPECT_TRUE(engine->IgnoreEnd);
        EXPECT_EQ(host.status, statusBefore);  // still the last file played
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndOfListTest,
                         testing::Values(EndCase{"StopsOnePastTheEnd", false, false, false, 3},
                                         EndCase{"EndlessWraps", true, false, true, 0},
                                         EndCase{"EndlessStopsAtRefusedLast", true, true, false, 2},
                                         EndCase{"StopsAtRefusedLast", false, true, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, PromptOverMusicRestartsThatFile) {
    Track("a.mp3");
    const std::string second = Track("b.mp3");
    InsertDisc();
    EndOfPlay();
    ASSERT_TRUE(Playing(second));

    ASSERT_TRUE(engine->PlayPrompt("SoundOn", true));
    EXPECT_TRUE(Playing(Prompt("SoundOn")));
    EXPECT_TRUE(engine->IgnoreEnd);
    EXPECT_TRUE(engine->PromptLoaded);
    // The music's own end (aborted by the prompt) moves nothing.
    device.DeliverNotifications();
    EXPECT_TRUE(Playing(Prompt("SoundOn")));

    EndOfPlay();
    EXPECT_TRUE(Playing(second));
    EXPECT_EQ(engine->Current, 1);
    EXPECT_FALSE(engine->PromptLoaded);
    EXPECT_FALSE(engine->IgnoreEnd);
}

TEST_F(EngineTest, EachStreamIsOpenedAsMusicOrAsAnEventSoundWithItsTitle) {
    using lumetra::platform::StreamRole;
    Track("1 Вальс ля минор.mp3");
    const std::string second = Track("2.wav");
    InsertDisc();
    EXPECT_EQ(device.OpenedRole(), StreamRole::Music);
    EXPECT_EQ(device.OpenedTitle(), "1 Вальс ля минор");
    ASSERT_TRUE(engine->PlayPrompt("SoundOn", true));
    EXPECT_EQ(device.OpenedRole(), StreamRole::Event);
    EXPECT_EQ(device.OpenedTitle(), "SoundOn");
    // The music that comes back after the prompt is music again.
    EndOfPlay();
    ASSERT_FALSE(engine->PromptLoaded);
    EXPECT_EQ(device.OpenedRole(), StreamRole::Music);
    EXPECT_EQ(device.OpenedTitle(), "1 Вальс ля минор");
    EndOfPlay();
    ASSERT_TRUE(Playing(second));
    EXPECT_EQ(device.OpenedTitle(), "2");

    drive.Eject();
    engine->CheckDisc();
    device.SetCdTracks(3);
    drive.InsertAudioCd(3);
    engine->CheckDisc();
    ASSERT_TRUE(Playing("cdaudio"));
    EXPECT_EQ(device.OpenedRole(), StreamRole::Music);
    EXPECT_EQ(device.OpenedTitle(), "Трек №") << "the device puts each track's number after it";
}

TEST_F(EngineTest, PromptWhileIdleMovesOnWhenItEnds) {
    Track("a.mp3");
    const std::string second = Track("b.mp3");
    engine->SetAutoPlay(false);
    InsertDisc();
    ASSERT_TRUE(engine->Active);
    ASSERT_EQ(device.Opened(), "");

    ASSERT_TRUE(engine->PlayPrompt("SoundOn", true));
    EndOfPlay();
    EXPECT_TRUE(Playing(second));
    EXPECT_EQ(engine->Current, 1);
}

TEST_F(EngineTest, PromptRefusedGivesBeepWhenAsked) {
    engine->doBeep = true;
    EXPECT_FALSE(engine->PlayPrompt("Missing", true));
    EXPECT_EQ(device.Beeps(), 1);
    EXPECT_FALSE(engine->PlayPrompt("Missing", false));
    engine->doMessage = false;
    EXPECT_FALSE(engine->PlayPrompt("SoundOn", true));
    EXPECT_EQ(device.Beeps(), 2);
    EXPECT_EQ(device.Opened(), "");
}

TEST_F(EngineTest, TakingTheDiscOutWhilePlayingStopsAndEmpties) {
    Track("a.mp3");
    InsertDisc();
    ASSERT_EQ(device.Mode(), MediaMode::Playing);
    drive.Eject();
    engine->CheckDisc();
    EXPECT_EQ(device.Opened(), "");
    EXPECT_TRUE(engine->FileList.empty());
    EXPECT_EQ(host.shownList(), nullptr);
    EXPECT_EQ(host.status, kNoDisc);
    EXPECT_FALSE(engine->DiscLoaded);
    EXPECT_FALSE(engine->Active);
    // The stop's notification moves nothing.
    EXPECT_EQ(device.DeliverNotifications(), 1);
    EXPECT_EQ(device.Opened(), "");
}

TEST_F(EngineTest, DiscWithoutMusicLeavesEngineInactiveAndStatusAlone) {
    Track("cover.jpg");
    host.SetStatus("before");
    InsertDisc();
    EXPECT_TRUE(engine->DiscLoaded);
    EXPECT_FALSE(engine->Active);
    EXPECT_EQ(host.status, "before");
}

TEST_F(EngineTest, AudioCdPlaysFromTrackOne) {
    const std::vector<std::string> leftOver{"left over"};
    host.ShowTrackList(leftOver);
    device.SetCdTracks(12);
    drive.InsertAudioCd(12);
    engine->CheckDisc();
    EXPECT_TRUE(engine->AudioCD);
    EXPECT_EQ(device.GetDeviceType(), DeviceType::CdAudio);
    EXPECT_TRUE(Playing("cdaudio"));
    EXPECT_EQ(device.StartPos(), 1);
    EXPECT_EQ(host.shownList(), nullptr);
    EXPECT_EQ(host.status, "Текущий трек: Трек №1\\12");
    // A prompt is not played over the CD.
    EXPECT_FALSE(engine->PlayPrompt("SoundOn", false));
    EXPECT_TRUE(Playing("cdaudio"));
}

TEST_F(EngineTest, LabelInOtherCaseIsADataDisc) {
    drive.InsertAudioCd(12, "audio cd");
    engine->CheckDisc();
    EXPECT_FALSE(engine->AudioCD);
    EXPECT_EQ(device.GetDeviceType(), DeviceType::Automatic);
    EXPECT_NE(device.Opened(), "cdaudio");
}

TEST_F(EngineTest, AStickAfterAnAudioCdIsADataMediumWhateverItsLabel) {
    device.SetCdTracks(12);
    drive.InsertAudioCd(12);
    engine->CheckDisc();
    ASSERT_TRUE(engine->AudioCD);
    drive.Eject();
    engine->CheckDisc();
    const std::string song = Track("song.mp3");
    drive.type = lumetra::platform::DriveType::Removable;
    drive.InsertDataDisc(disc.path(), "Audio CD");
    engine->CheckDisc();
    EXPECT_FALSE(engine->AudioCD);
    EXPECT_TRUE(Playing(song));
}

TEST_F(EngineTest, TheRemovableDrivesSettingReachesTheDrive) {
    // The defaults switch it on; a load and a reload pass each change on.
    EXPECT_TRUE(engine->RemovableDrives);
    EXPECT_TRUE(drive.removableDrives);
    engine->PutBool(SettingId::RemovableDrives, false);
    EXPECT_FALSE(drive.removableDrives);
    EXPECT_FALSE(engine->GetBool(SettingId::RemovableDrives));
    engine->PutBool(SettingId::RemovableDrives, true);
    EXPECT_TRUE(drive.removableDrives);
}

struct CdEndCase {
    const char* name;
    bool endless;
    int startPos;  // the start position last written (by the keys)
    bool userStopped;
    bool restarts;
};

class AudioCdEndTest : public EngineTest, public testing::WithParamInterface<CdEndCase> {};

TEST_P(AudioCdEndTest, RestartsOnlyFromTheLastTrackWithEndLessPlay) {
    const CdEndCase& c = GetParam();
    device.SetCdTracks(12);
    drive.InsertAudioCd(12);
    engine->EndLessPlay = c.endless;
    engine->CheckDisc();
    device.SetStartPos(c.startPos);
    engine->UserStopped = c.userStopped;
    device.ClearCalls();
    EndOfPlay();
    const std::vector<std::string> restart{"close", "open cdaudio", "play"};
    EXPECT_EQ(device.Calls() == restart, c.restarts);
    if (c.restarts) {
        EXPECT_EQ(device.StartPos(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioCdEndTest,
                         testing::Values(CdEndCase{"LastTrack", true, 12, false, true},
                                         CdEndCase{"EarlierTrack", true, 3, false, false},
                                         CdEndCase{"NotEndless", false, 12, false, false},
                                         CdEndCase{"UserStopped", true, 12, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, FileTypesChangeRebuildsOnTheNextDriveCheck) {
    const std::string mp3 = Track("a.mp3");
    const std::string wav = Track("b.wav");
    InsertDisc();
    ASSERT_TRUE(Playing(mp3));

    // The same list in other letter case changes nothing.
    device.ClearCalls();
    const int shown = host.listsShown;
    engine->PutText(SettingId::FileTypes, "MP3,WAV,MIDI,MID,RMI");
    EXPECT_TRUE(device.Calls().empty());
    EXPECT_EQ(host.listsShown, shown);
    EXPECT_TRUE(Playing(mp3));

    engine->PutText(SettingId::FileTypes, "wav");
    EXPECT_FALSE(engine->DiscLoaded);
    EXPECT_EQ(device.Opened(), "");
    EXPECT_EQ(host.shownList(), nullptr);
    engine->CheckDisc();
    EXPECT_EQ(engine->FileList, std::vector<std::string>{wav});
    EXPECT_TRUE(Playing(wav));
}

TEST_F(EngineTest, VolumeStepsStopAtBothEnds) {
    const auto up = [&] { engine->SetVolume(std::int64_t{engine->Volume} + 1); };
    const auto down = [&] { engine->SetVolume(std::int64_t{engine->Volume} - 1); };
    EXPECT_EQ(engine->Volume, 0xCCCCCCCCu);
    up();
    up();
    EXPECT_EQ(device.LastVolume(), 0xEEEEEEEEu);
    up();
    EXPECT_EQ(engine->Volume, 0xFFFFFFFFu);
    up();
    EXPECT_EQ(engine->Volume, 0xFFFFFFFFu);
    EXPECT_EQ(device.LastVolume(), 0xFFFFFFFFu);
    for (int i = 0; i < 14; ++i) down();
    EXPECT_EQ(engine->Volume, 0x11111111u);
    down();
    EXPECT_EQ(engine->Volume, 0u);
    down();
    EXPECT_EQ(engine->Volume, 0u);
    EXPECT_EQ(device.Calls().back(), "volume 00000000");
}

TEST_F(EngineTest, BookmarksEmptiedOnEveryDiscChange) {
    Track("a.mp3");
    const auto allEmpty = [&] {
        return std::all_of(engine->Marks.begin(), engine->Marks.end(),
                           [](int m) { return m == -1; });
    };
    EXPECT_TRUE(allEmpty());
    InsertDisc();
    engine->Marks[3] = 0;
    drive.Eject();
    engine->CheckDisc();
    EXPECT_TRUE(allEmpty());
    engine->Marks[5] = 0;
    InsertDisc();
    EXPECT_TRUE(allEmpty());
}

TEST_F(EngineTest, WasLoadOnceAtTheFirstCheckWithoutDisc) {
    unit.WasLoadDue = true;
    engine->CheckDisc();
    EXPECT_TRUE(Playing(Prompt("WasLoad")));
    EXPECT_FALSE(unit.WasLoadDue);
    EndOfPlay();
    device.ClearCalls();
    engine->CheckDisc();
    EXPECT_TRUE(device.Calls().empty());
}

TEST_F(EngineTest, NoWasLoadAfterADiscCameFirst) {
    Track("a.mp3");
    unit.WasLoadDue = true;
    InsertDisc();
    drive.Eject();
    engine->CheckDisc();
    EXPECT_EQ(device.Opened(), "");
    const auto& calls = device.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open " + Prompt("WasLoad")), 0);
}

// A prompt asked for while the device still has the CD audio type opens the prompt file, and a
// CD put in again afterwards opens the CD.
TEST_F(EngineTest, PromptAfterAudioCdOpensThePromptAndTheCdStillOpensAfterwards) {
    device.SetCdTracks(10);
    drive.InsertAudioCd(10);
    engine->CheckDisc();
    ASSERT_TRUE(Playing("cdaudio"));
    drive.Eject();
    engine->CheckDisc();
    ASSERT_TRUE(engine->AudioCD);  // stays set until a data disc comes

    EXPECT_TRUE(engine->PlayPrompt("InsertDisk", true));
    EXPECT_TRUE(Playing(Prompt("InsertDisk")));

    EndOfPlay();
    drive.InsertAudioCd(10);
    engine->CheckDisc();
    EXPECT_EQ(device.GetDeviceType(), DeviceType::CdAudio);
    EXPECT_TRUE(Playing("cdaudio"));
    EXPECT_EQ(host.status, "Текущий трек: Трек №1\\10");
}

TEST_F(EngineTest, PowerOffPromptWithAudioCdIn) {
    device.SetCdTracks(10);
    drive.InsertAudioCd(10);
    engine->CheckDisc();
    engine->SetActive(false);
    engine->StopDevice(true);
    EXPECT_TRUE(engine->PlayPrompt("TernOff", true));
    EXPECT_TRUE(Playing(Prompt("TernOff")));
}

TEST_F(EngineTest, FolderJump) {
    const std::string a = Track("A/1.mp3");
    Track("A/2.mp3");
    const std::string b = Track("B/1.mp3");
    InsertDisc();
    ASSERT_TRUE(Playing(a));
    engine->JumpFolder(true);
    EXPECT_TRUE(Playing(b));
    EXPECT_EQ(engine->Current, 2);
    // The stop for the jump moves nothing.
    device.DeliverNotifications();
    EXPECT_TRUE(Playing(b));

    // Not playing: only the selection moves, with a beep.
    engine->doBeep = true;
    device.Stop();
    engine->JumpFolder(false);
    EXPECT_EQ(engine->Current, 0);
    EXPECT_EQ(device.Beeps(), 1);
    EXPECT_EQ(host.status, "Текущий файл: Файл №1\\3   " + a);
}

TEST_F(EngineTest, ChoosingAnotherEntryTurnsAPauseIntoAStop) {
    Track("a.mp3");
    Track("b.mp3");
    InsertDisc();
    struct Case {
        const char* name;
        bool paused;
        bool active;
        int choice;
        bool stopped;  // UserStopped afterwards
    };
    for (const Case& c :
         {Case{"paused, another entry", true, true, 1, true},
          Case{"paused, the same entry", true, true, 0, false},
          Case{"not paused", false, true, 1, false}, Case{"inactive", true, false, 1, false}}) {
        SCOPED_TRACE(c.name);
        engine->Current = 0;
        engine->Active = c.active;
        // Paused as far as the flag goes; UserStopped is left for SetCurrent to set.
        engine->UserPaused = c.paused;
        engine->UserStopped = false;
        engine->SetCurrent(c.choice);
        EXPECT_EQ(engine->UserStopped, c.stopped);
        EXPECT_EQ(engine->UserPaused, c.paused && !c.stopped);
        EXPECT_EQ(engine->Current, c.choice);
    }
    engine->SetCurrent(-4);
    EXPECT_EQ(engine->Current, 0);
}

TEST_F(EngineTest, AutoPlaySwitchedOnWhileActivePlays) {
    const std::string a = Track("a.mp3");
    engine->SetAutoPlay(false);
    InsertDisc();
    ASSERT_TRUE(engine->Active);
    // Nothing open yet: the device's play fails, and the failure reaches the caller.
    EXPECT_THROW(engine->SetAutoPlay(true), lumetra::platform::MediaError);
    EXPECT_TRUE(engine->AutoPlay);
    engine->SetAutoPlay(false);
    device.SetFileName(a);
    device.Open();
    engine->SetAutoPlay(true);
    EXPECT_TRUE(Playing(a));
}

TEST_F(EngineTest, SettingsCopy) {
    // An empty play list always ends as the default; an empty skip list stays empty.
    engine->PutText(SettingId::FileTypes, "");
    EXPECT_EQ(engine->FileTypes, "mp3,wav,midi,mid,rmi");
    EXPECT_EQ(engine->TypeList.size(), 5u);
    engine->PutText(SettingId::NotFileTypes, "");
    EXPECT_EQ(engine->NotFileTypes, "");
    EXPECT_TRUE(engine->NotTypeList.empty());
    // A list of separators only is not empty: no default, nothing to play.
    engine->PutText(SettingId::FileTypes, ",; .");
    EXPECT_EQ(engine->FileTypes, ",; .");
    EXPECT_TRUE(engine->TypeList.empty());

    // Each stored name reaches the engine's field of that name, both ways.
    struct Field {
        const char* name;
        std::string TMainMedi::*text;
        bool TMainMedi::*flag;
    };
    const Field fields[] = {
        {"FileTypes", &TMainMedi::FileTypes, nullptr},
        {"notPlayWithSize", nullptr, &TMainMedi::notPlayWithSize},
        {"doSizeLess", nullptr, &TMainMedi::doSizeLess},
        {"SizeLess", &TMainMedi::SizeLess, nullptr},
        {"doSizeMore", nullptr, &TMainMedi::doSizeMore},
        {"SizeMore", &TMainMedi::SizeMore, nullptr},
        {"notPlayWithType", nullptr, &TMainMedi::notPlayWithType},
        {"NotFileTypes", &TMainMedi::NotFileTypes, nullptr},
        {"EndLessPlay", nullptr, &TMainMedi::EndLessPlay},
        {"AutoUpgrade", nullptr, &TMainMedi::AutoUpgrade},
        {"doBeep", nullptr, &TMainMedi::doBeep},
        {"doMessage", nullptr, &TMainMedi::doMessage},
        {"doRandomSort", nullptr, &TMainMedi::doRandomSort},
        {"AutoSave", nullptr, &TMainMedi::AutoSave},
        {"AutoPlay", nullptr, &TMainMedi::AutoPlay},
        {"RemovableDrives", nullptr, &TMainMedi::RemovableDrives},
        {"ResumePlay", nullptr, &TMainMedi::ResumePlay},
        {"AnnounceTrack", nullptr, &TMainMedi::AnnounceTrack},
    };
    ASSERT_EQ(std::size(fields), lumetra::kSettingCount);
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        const auto found = std::find_if(
            lumetra::kSettings.begin(), lumetra::kSettings.end(),
            [&](const lumetra::SettingDef& setting) { return setting.name == field.name; });
        ASSERT_NE(found, lumetra::kSettings.end());
        if (field.text != nullptr) {
            const std::string value = std::string("7,") + field.name;
            engine->PutText(found->id, value);
            EXPECT_EQ((*engine).*field.text, value);
            (*engine).*field.text = "8,x";
            EXPECT_EQ(engine->GetText(found->id), "8,x");
        } else {
            for (const bool value : {true, false}) {
                engine->PutBool(found->id, value);
                EXPECT_EQ((*engine).*field.flag, value);
                (*engine).*field.flag = !value;
                EXPECT_EQ(engine->GetBool(found->id), !value);
            }
        }
    }
}

TEST(EngineDefaults, FreshEngineThenDefaults) {
    lumetra::platform::FakeMediaDevice device;
    lumetra::platform::FakeDrive drive;
    lumetra::player::FakeEngineHost host(&device);
    StillClock clock;
    lumetra::platform::FakeCollator collator;
    lumetra::player::PlayerUnit unit;
    TMainMedi engine(device, drive, host, clock, collator, unit);
    EXPECT_TRUE(device.HasHandler());
    EXPECT_TRUE(engine.AutoPlay);
    EXPECT_FALSE(engine.doMessage);
    EXPECT_TRUE(engine.FileTypes.empty());
    EXPECT_EQ(engine.Volume, 0xCCCCCCCCu);
    EXPECT_TRUE(device.Calls().empty());  // the volume is not sent at creation

    engine.ApplyDefaults();
    for (const lumetra::SettingDef& setting : lumetra::kSettings) {
        SCOPED_TRACE(setting.name);
        if (setting.kind == lumetra::SettingKind::Text) {
            EXPECT_EQ(engine.GetText(setting.id), setting.textDefault);
        } else {
            EXPECT_EQ(engine.GetBool(setting.id), setting.boolDefault);
        }
    }
    EXPECT_EQ(engine.TypeList.size(), 5u);
    EXPECT_EQ(engine.NotTypeList.size(), 3u);
}

TEST_F(EngineTest, DestroyStopsTheDeviceAndLetsPendingNotificationsRunHarmlessly) {
    Track("a.mp3");
    Track("b.mp3");
    InsertDisc();
    device.Complete();  // the end of a.mp3 is still queued
    engine.reset();
    EXPECT_EQ(device.Opened(), "");
    EXPECT_EQ(device.QueuedNotifications(), 0u);
    EXPECT_FALSE(device.HasHandler());
}

// ---- Handlers nested inside engine work ------------------------------------------------------

// Engine work lets pending events run twice per file it starts: after stopping what played, and
// after the new file has started. Any of the window's handlers may run there. Each piece of work
// below meets each handler in each of those two pumps; afterwards the engine must show what the
// handler left, never an entry or a choice it read before the handler ran.
TEST_F(EngineTest, HandlersNestedInsideEngineWorkWin) {
    enum class Handler { Reload, Click, Release, Close };
    struct Work {
        const char* name;
        std::function<void()> before;  // sets the stage, outside the pumps watched
        std::function<void()> run;     // the work whose pumps the handler enters
    };
    const Work works[] = {
        {"disc taken in", [] {}, [&] { InsertDisc(); }},
        {"end of a file", [&] { InsertDisc(); }, [&] { EndOfPlay(); }},
        {"click on a row", [&] { InsertDisc(); }, [&] { engine->ChooseEntry(1); }},
    };
    const std::pair<Handler, const char*> handlers[] = {
        {Handler::Reload, "settings reload with other types"},
        {Handler::Click, "click on row 2"},
        {Handler::Release, "disc released"},
        {Handler::Close, "window closing"},
    };
    for (const Work& work : works) {
        for (const auto& [handler, handlerName] : handlers) {
            for (const int pump : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << work.name << ", " << handlerName << ", in pump " << pump);
                engine.reset();
                device = lumetra::platform::FakeMediaDevice();
                host = lumetra::player::FakeEngineHost(&device);
                drive.Eject();
                engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
                engine->ApplyDefaults();
                Track("a.mp3");
                Track("b.mp3");
                const std::string c = Track("c.mp3");
                work.before();

                std::size_t callsBefore = 0;
                bool playingThen = false;
                host.RunInPump(
                    [&, handler = handler] {
                        callsBefore = device.Calls().size();
                        playingThen = device.Mode() == MediaMode::Playing;
                        switch (handler) {
                            case Handler::Reload:
                                engine->PutText(SettingId::FileTypes, "wav");
                                break;
                            case Handler::Click:
                                engine->ChooseEntry(2);
                                break;
                            case Handler::Release:
                                engine->SetDiscLoaded(false);
                                break;
                            case Handler::Close:
                                engine->Abandon();
                                break;
                        }
                    },
                    pump);
                work.run();
                ASSERT_FALSE(host.NestedPending()) << "the work pumped less than expected";

                // What the outer work opened after the handler ran.
                std::vector<std::string> opensAfter;
                for (std::size_t i = callsBefore; i < device.Calls().size(); ++i) {
                    if (device.Calls()[i].starts_with("open "))
                        opensAfter.push_back(device.Calls()[i]);
                }
                switch (handler) {
                    case Handler::Reload:
                    case Handler::Release:
                        EXPECT_TRUE(opensAfter.empty()) << opensAfter.front();
                        EXPECT_EQ(device.Opened(), "");
                        EXPECT_FALSE(engine->Active);
                        EXPECT_TRUE(engine->FileList.empty());
                        EXPECT_EQ(host.shownList(), nullptr);
                        EXPECT_EQ(host.status, kNoDisc);
                        break;
                    case Handler::Click:
                        EXPECT_EQ(engine->Current, 2);
                        EXPECT_TRUE(engine->Active);
                        EXPECT_TRUE(host.status.ends_with("   " + c)) << host.status;
                        if (playingThen) {
                            EXPECT_TRUE(Playing(c));
                            EXPECT_EQ(opensAfter, std::vector<std::string>{"open " + c});
                        } else {
                            EXPECT_TRUE(opensAfter.empty()) << opensAfter.front();
                        }
                        break;
                    case Handler::Close:
                        EXPECT_TRUE(opensAfter.empty()) << opensAfter.front();
                        // Nothing starts any more until the window has freed the engine.
                        const std::size_t callsNow = device.Calls().size();
                        EXPECT_FALSE(engine->PlayFrom(0, true));
                        EXPECT_EQ(device.Calls().size(), callsNow);
                        break;
                }
            }
        }
    }
}

// A track click runs as engine work of its own; a disc taken out while it pumps leaves nothing
// behind, and a disc put in afterwards plays normally.
TEST_F(EngineTest, EngineWorksOnAfterAnInterruptedStart) {
    const std::string a = Track("a.mp3");
    Track("b.mp3");
    host.RunInPump([&] { engine->PutText(SettingId::FileTypes, "wav"); });
    InsertDisc();
    ASSERT_FALSE(engine->DiscLoaded);
    engine->PutText(SettingId::FileTypes, "mp3");
    engine->CheckDisc();
    EXPECT_TRUE(Playing(a));
    EXPECT_EQ(engine->Current, 0);
    EXPECT_EQ(host.rows, 2u);
    EndOfPlay();
    EXPECT_EQ(engine->Current, 1);
}

// ---- Files the device refuses only after it opened them ---------------------------------------

// A file whose verdict the device gives late (a slow disc: Open returned, the file still being
// judged) and that then proves undecodable is skipped as one whose Open failed: the start goes on
// the same way, with the same rules, and ends as that start would have ended.
TEST_F(EngineTest, AFileRefusedAfterItWasOpenedIsSkippedAsIfItsOpenHadFailed) {
    const auto fresh = [&] {
        engine.reset();
        device = lumetra::platform::FakeMediaDevice();
        host = lumetra::player::FakeEngineHost(&device);
        drive.Eject();
        for (const auto& entry : fs::directory_iterator(disc.path())) fs::remove(entry.path());
        engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->ApplyDefaults();
    };
    // Refuses the file being judged and delivers its Failure.
    const auto refuse = [&](const std::string& file) {
        ASSERT_TRUE(device.Judging());
        ASSERT_TRUE(Playing(file)) << "the play did not stay pending";
        device.RefuseOpenFile();
        device.DeliverNotifications();
    };
    {
        SCOPED_TRACE("the disc's first file: the next one plays");
        fresh();
        const std::string a = Track("a.mp3");
        const std::string b = Track("b.mp3");
        device.OpenSlowly(a);
        InsertDisc();
        refuse(a);
        EXPECT_TRUE(Playing(b));
        EXPECT_EQ(engine->Current, 1);
        EXPECT_EQ(host.status, "Текущий файл: Файл №2\\2   " + b);
        // It plays on to its end and on as any file.
        EndOfPlay();
        EXPECT_EQ(engine->Current, 2);
    }
    {
        SCOPED_TRACE("the disc's only playable file: the engine becomes inactive");
        fresh();
        const std::string a = Track("a.mp3");
        Track("b.mp3", 100 * KB);  // below the size limit
        device.OpenSlowly(a);
        InsertDisc();
        refuse(a);
        EXPECT_FALSE(engine->Active);
        EXPECT_EQ(device.Opened(), "");
        EXPECT_EQ(host.status, kNoDisc);
    }
    {
        SCOPED_TRACE("the last file with EndLessPlay: no wrap, as for a refused last entry");
        fresh();
        const std::string a = Track("a.mp3");
        const std::string b = Track("b.mp3");
        engine->EndLessPlay = true;
        device.OpenSlowly(b);
        InsertDisc();
        EndOfPlay();
        const std::string statusBefore = host.status;
        refuse(b);
        EXPECT_EQ(device.Opened(), "");
        EXPECT_TRUE(engine->Active);
        EXPECT_TRUE(engine->IgnoreEnd);
        EXPECT_EQ(engine->Current, 1);
        EXPECT_EQ(host.status, statusBefore);
    }
    {
        SCOPED_TRACE("a step back: on backwards, then the file it left starts again");
        fresh();
        Track("a.mp3", 100 * KB);
        const std::string b = Track("b.mp3");
        const std::string c = Track("c.mp3");
        device.OpenSlowly(b);
        InsertDisc();
        device.AcceptOpenFile();  // good this time
        EndOfPlay();
        ASSERT_TRUE(Playing(c));
        // What the Previous key does while c plays.
        engine->IgnoreEnd = true;
        engine->StopDevice(false);
        engine->SetCurrent(1);
        ASSERT_EQ(engine->StartFrom(1, false, {.restart = 2}), TMainMedi::StartResult::Started);
        refuse(b);
        EXPECT_TRUE(Playing(c));
        EXPECT_EQ(engine->Current, 2);
        EXPECT_TRUE(engine->Active);
    }
    {
        SCOPED_TRACE("a file that breaks while it plays is no refused file");
        fresh();
        const std::string a = Track("a.mp3");
        Track("b.mp3");
        InsertDisc();
        EndOfPlay(NotifyValue::Failure);
        EXPECT_EQ(device.Opened(), a);
        EXPECT_EQ(engine->Current, 0);
    }
}

// The refusal comes from the event loop, where any handler may have run first.
TEST_F(EngineTest, ARefusalSeenInsideTheStartOrAfterAnotherChoiceMovesOnOnce) {
    const std::string a = Track("a.mp3");
    const std::string b = Track("b.mp3");
    const std::string c = Track("c.mp3");
    {
        SCOPED_TRACE("refused while the start pumps: the start itself goes on, once");
        device.OpenSlowly(a);
        // The pump after a's Play: the device refuses a there; its Failure comes in the next pump.
        host.RunInPump([&] { device.RefuseOpenFile(); }, 1);
        InsertDisc();
        EXPECT_TRUE(Playing(b));
        EXPECT_EQ(engine->Current, 1);
        const auto& calls = device.Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "open " + b), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "open " + c), 0);
    }
    {
        SCOPED_TRACE("refused, and another start came before its Failure: that one plays on");
        device.OpenSlowly(b);
        engine->IgnoreEnd = true;
        engine->StopDevice(false);
        engine->RestartFrom(1, true);
        ASSERT_TRUE(device.Judging());
        device.RefuseOpenFile();  // its Failure waits in the event loop
        device.ClearCalls();
        // What Space does on a stopped device: the current file from its beginning.
        engine->SetCurrent(0);
        engine->StopDevice(true);
        engine->IgnoreEnd = false;
        engine->PlayFrom(0, true);
        device.DeliverNotifications();
        EXPECT_TRUE(Playing(a));
        EXPECT_EQ(engine->Current, 0);
        EXPECT_EQ(device.Calls(), (std::vector<std::string>{"open " + a, "play"}));
    }
}

// ---- Trace -----------------------------------------------------------------------------------

// The trace file is chosen once per process, so the scenario runs in a fresh child process of
// this test program; it is disabled in the ordinary run.
TEST_F(EngineTest, DISABLED_TraceScenario) {
    const char* file = std::getenv("LUMETRA_ENGINE_TRACE_TO");
    ASSERT_NE(file, nullptr);
    setenv("LUMETRA_TRACE", file, 1);
    Track("a.mp3");
    Track("b.mp3");
    InsertDisc();
    engine->PlayPrompt("SoundOn", false);
    drive.Eject();
    engine->CheckDisc();
}

TEST_F(EngineTest, TracesDiscListStatusPromptAndNoDisc) {
    const fs::path file = program / "trace.log";
    // A fresh program, not a plain fork (TraceOfChild): this process may have chosen its trace
    // already.
    const pid_t pid = lumetra::test::Fork([&] {
        setenv("LUMETRA_ENGINE_TRACE_TO", file.c_str(), 1);
        execl("/proc/self/exe", "engine_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=EngineTest.DISABLED_TraceScenario", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_EQ(lumetra::test::WaitForExit(pid), 0);
    // The engine's own events in order (the device writes its lines in between). A status line
    // is traced only when its text changes, though the engine writes it several times.
    std::vector<std::string> events;
    for (const std::string& e : lumetra::test::TraceEvents(lumetra::test::ReadFile(file))) {
        if (e.starts_with("disc ") || e.starts_with("list ") || e.starts_with("status ") ||
            e.starts_with("prompt ") || e == "nodisc") {
            events.push_back(e);
        }
    }
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "disc MUSIC");
    EXPECT_EQ(events[1], "list 2");
    EXPECT_TRUE(events[2].starts_with("status Текущий файл: Файл №1\\2   /")) << events[2];
    EXPECT_TRUE(events[2].ends_with("/a.mp3")) << events[2];
    EXPECT_EQ(events[3], "prompt SoundOn");
    EXPECT_EQ(events[4], "nodisc");
    EXPECT_EQ(events[5], "status " + kNoDisc);
}

}  // namespace

// ---- Resume ----------------------------------------------------------------------------------

namespace resume {

using lumetra::player::ResumePlace;
using lumetra::player::ResumePlaces;

// The engine with remembered places in a registry of its own, ResumePlay on, and a disc of
// three files in two folders.
class ResumeTest : public EngineTest {
  protected:
    ResumeTest() {
        // Every file and track is three minutes long, unless a test says otherwise.
        device.SetLength(180'000);
        UseRemembered();
        for (const char* name : {"a/1.mp3", "a/2.mp3", "b/3.mp3"}) files.push_back(Track(name));
    }
    // The engine remembers its place as it goes: before the store does.
    ~ResumeTest() override { engine.reset(); }

    void UseRemembered() {
        engine->SetResumePlaces(places.get());
        engine->ResumePlay = true;
    }

    // Nothing remembered yet.
    void FreshStore() {
        engine->SetResumePlaces(nullptr);
        places.reset();
        registry = std::make_unique<lumetra::platform::MemoryRegistry>();
        places = std::make_unique<ResumePlaces>(*registry);
        UseRemembered();
    }

    // A new engine on the same device, drive and store: the player started again.
    void Restart() {
        engine.reset();
        engine = std::make_unique<TMainMedi>(device, drive, host, clock, collator, unit);
        engine->ApplyDefaults();
        UseRemembered();
    }

    // Plays into the third file up to `ms`, as the device reports it at a drive check.
    void PlayThirdTo(std::int64_t ms) {
        InsertDisc();
        EndOfPlay();
        EndOfPlay();
        ASSERT_TRUE(Playing(files[2]));
        device.SetMilliseconds(ms);
        engine->CheckDisc();
    }

    void Eject() {
        drive.Eject();
        engine->CheckDisc();
    }

    // The device calls since the last file was opened: where the start went.
    std::vector<std::string> StartOf(const std::string& file) const {
        const auto& calls = device.Calls();
        const auto open = std::find(calls.rbegin(), calls.rend(), "open " + file);
        if (open == calls.rend())
            return {};
        return {open.base() - 1, calls.end()};
    }

    std::unique_ptr<lumetra::platform::MemoryRegistry> registry =
        std::make_unique<lumetra::platform::MemoryRegistry>();
    std::unique_ptr<ResumePlaces> places = std::make_unique<ResumePlaces>(*registry);
    std::vector<std::string> files;
};

TEST_F(ResumeTest, ADiscTakenOutAndPutBackPlaysOnWhereItStopped) {
    PlayThirdTo(40'000);
    Eject();
    EXPECT_EQ(
        places->Find(lumetra::player::MediumIdentity("MUSIC", {"a/1.mp3", "a/2.mp3", "b/3.mp3"})),
        (ResumePlace{"b/3.mp3", 40'000}));

    device.ClearCalls();
    InsertDisc();
    EXPECT_TRUE(Playing(files[2]));
    EXPECT_EQ(engine->Current, 2);
    EXPECT_EQ(StartOf(files[2]),
              (std::vector<std::string>{"open " + files[2], "seek 40000", "play"}));
    // Only the first start of the disc resumes: the file played again starts at its beginning.
    engine->PlayFrom(2, true);
    EXPECT_EQ(StartOf(files[2]), (std::vector<std::string>{"open " + files[2], "play"}));
}

TEST_F(ResumeTest, TheSameAfterTheCloseAndANewStart) {
    PlayThirdTo(40'000);
    device.SetMilliseconds(41'500);  // heard since the last drive check
    Restart();
    device.ClearCalls();
    engine->CheckDisc();
    EXPECT_TRUE(Playing(files[2]));
    EXPECT_EQ(StartOf(files[2]),
              (std::vector<std::string>{"open " + files[2], "seek 41500", "play"}));
}

TEST_F(ResumeTest, APromptOverTheMusicLeavesThePlaceWhereTheMusicWasHeard) {
    PlayThirdTo(40'000);
    ASSERT_TRUE(engine->PlayPrompt("SoundOn", false));
    device.SetMilliseconds(900);  // into the prompt
    engine->CheckDisc();
    Eject();
    device.ClearCalls();
    InsertDisc();
    EXPECT_EQ(StartOf(files[2]),
              (std::vector<std::string>{"open " + files[2], "seek 40000", "play"}));
}

// What the disc that comes back starts with: the first file from its beginning, unless it is the
// same disc with ResumePlay on and its file is still there.
TEST_F(ResumeTest, OtherwiseTheDiscStartsAtItsFirstFile) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    };
    const Case cases[] = {
        {"SettingOff", [this] { engine->ResumePlay = false; }},
        {"SettingOffWhenItStopped", [] {}},
        {"AnotherDiscWithTheSameLabel", [this] { Track("b/4.mp3"); }},
        {"TheFileIsGone", [this] { fs::rename(files[2], disc / "b" / "3 (old).mp3"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshStore();
        engine->ResumePlay = std::string(c.name) != "SettingOffWhenItStopped";
        PlayThirdTo(40'000);
        Eject();
        UseRemembered();
        c.meanwhile();
        device.ClearCalls();
        InsertDisc();
        EXPECT_EQ(engine->Current, 0);
        EXPECT_TRUE(Playing(files[0]));
        EXPECT_EQ(StartOf(files[0]), (std::vector<std::string>{"open " + files[0], "play"}));
        Eject();
        fs::remove(disc / "b" / "4.mp3");
        if (fs::exists(disc / "b" / "3 (old).mp3"))
            fs::rename(disc / "b" / "3 (old).mp3", files[2]);
    }
}

TEST_F(ResumeTest, ADiscPlayedToItsEndStartsFromItsBeginning) {
    PlayThirdTo(40'000);
    Eject();
    InsertDisc();
    EndOfPlay();  // the third file, resumed, ends: the list is played out
    ASSERT_EQ(engine->Current, 3);
    Eject();
    device.ClearCalls();
    InsertDisc();
    EXPECT_TRUE(Playing(files[0]));
    EXPECT_EQ(StartOf(files[0]), (std::vector<std::string>{"open " + files[0], "play"}));
}

TEST_F(ResumeTest, AnAudioCdPlaysOnInTheTrackWhereItStopped) {
    Eject();
    device.SetCdTracks(12);
    drive.InsertAudioCd(12);
    engine->CheckDisc();
    ASSERT_EQ(device.Opened(), "cdaudio");
    device.SetStartPos(3);
    engine->Play();
    device.SetMilliseconds(40'000);
    engine->CheckDisc();
    drive.Eject();
    engine->CheckDisc();

    device.ClearCalls();
    drive.InsertAudioCd(12);
    engine->CheckDisc();
    EXPECT_EQ(device.Track(), 3);
    EXPECT_EQ(device.StartPos(), 3);
    EXPECT_EQ(device.Calls(), (std::vector<std::string>{"open cdaudio", "play", "seek 40000"}));
    EXPECT_EQ(host.status, "Текущий трек: Трек №3\\12");

    // A CD of another track list is another medium, though every CD has the same label.
    drive.Eject();
    engine->CheckDisc();
    device.ClearCalls();
    device.SetCdTracks(11);
    drive.InsertAudioCd(11);
    engine->CheckDisc();
    EXPECT_EQ(device.Track(), 1);
    EXPECT_EQ(device.Calls(), (std::vector<std::string>{"open cdaudio", "play"}));
}

// Every audio CD bears the label "Audio CD": its table of contents tells it apart, also from a CD
// of as many tracks.
TEST_F(ResumeTest, AnotherCdOfAsManyTracksStartsAtTrackOneAndTheFirstPlaysOnWhenItComesBack) {
    const std::string first =
        "1 12 150 9000 18000 27000 36000 45000 54000 63000 72000 81000 "
        "90000 99000 108000";
    const std::string second =
        "1 12 150 4000 8000 12000 16000 20000 24000 28000 32000 36000 "
        "40000 44000 48000";
    Eject();
    device.SetCdTracks(12);
    const auto insert = [&](const std::string& toc) {
        drive.InsertAudioCd(12, "Audio CD", toc);
        device.ClearCalls();
        engine->CheckDisc();
    };
    insert(first);
    device.SetStartPos(4);
    engine->Play();
    device.SetMilliseconds(6'900);
    engine->CheckDisc();
    Eject();

    insert(second);
    EXPECT_EQ(device.Track(), 1);
    EXPECT_EQ(device.Calls(), (std::vector<std::string>{"open cdaudio", "play"}));
    Eject();

    insert(first);
    EXPECT_EQ(device.Track(), 4);
    EXPECT_EQ(device.Calls(), (std::vector<std::string>{"open cdaudio", "play", "seek 6900"}));
}

// A slow disc: the file is still being judged when it starts, and tells neither its place nor
// its length; its remembered place is sought all the same (the device holds the seek).
TEST_F(ResumeTest, AFileStillLoadingPlaysOnWhereItStoppedAllTheSame) {
    PlayThirdTo(40'000);
    Eject();
    device.OpenSlowly(files[2]);
    device.ClearCalls();
    InsertDisc();
    EXPECT_TRUE(device.Judging());
    EXPECT_EQ(StartOf(files[2]),
              (std::vector<std::string>{"open " + files[2], "seek 40000", "play"}));
}

// A remembered place past the end of what is there now (a file replaced by a shorter one, a
// track shorter than the second remembered, a length the device cannot tell) is never sought:
// the entry plays from its beginning.
TEST_F(ResumeTest, APlaceThatNoLongerFitsPlaysTheEntryFromItsBeginning) {
    struct Case {
        const char* name;
        bool cd;
        std::int64_t remembered;
        std::optional<std::int64_t> length;  // of the entry when the medium comes back
    };
    const Case cases[] = {
        {"a file now shorter", false, 40'000, 30'000},
        {"a file that ends exactly there", false, 40'000, 40'000},
        {"a file whose length is not told", false, 40'000, std::nullopt},
        {"a CD track shorter than the second remembered", true, 6'900, 2'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshStore();
        device.SetLength(180'000);
        if (c.cd) {
            Eject();
            device.SetCdTracks(5);
            drive.InsertAudioCd(5);
            engine->CheckDisc();
            device.SetStartPos(4);
            engine->Play();
            device.SetMilliseconds(c.remembered);
            engine->CheckDisc();
        } else {
            PlayThirdTo(c.remembered);
        }
        Eject();
        device.SetLength(c.length);
        device.ClearCalls();
        if (c.cd) {
            drive.InsertAudioCd(5);
            engine->CheckDisc();
            EXPECT_EQ(device.Track(), 4) << "the track it stopped in";
            EXPECT_EQ(device.Calls(), (std::vector<std::string>{"open cdaudio", "play"}));
        } else {
            InsertDisc();
            EXPECT_TRUE(Playing(files[2])) << "the file it stopped in";
            EXPECT_EQ(StartOf(files[2]), (std::vector<std::string>{"open " + files[2], "play"}));
        }
        Eject();
    }
}

TEST(ResumePlaces, KeepTheLastFiftyMediaOneSlotEach) {
    lumetra::platform::MemoryRegistry registry;
    ResumePlaces places(registry);
    const auto medium = [](int i) { return "medium" + std::to_string(i); };
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(places.Remember(medium(i), {"file" + std::to_string(i), i}));
    // Written again, a medium keeps its slot and counts as the newest.
    ASSERT_TRUE(places.Remember(medium(0), {"line\nbreak", 7}));
    ASSERT_TRUE(places.Remember(medium(50), {"7", 1}));
    EXPECT_EQ(places.Find(medium(0)), (ResumePlace{"line\nbreak", 7}));
    EXPECT_EQ(places.Find(medium(1)), std::nullopt) << "the oldest gives way";
    EXPECT_EQ(places.Find(medium(2)), (ResumePlace{"file2", 2}));
    EXPECT_EQ(places.Find(medium(50)), (ResumePlace{"7", 1}));
    EXPECT_EQ(places.Find("unknown"), std::nullopt);

    // A slot that does not read as a place counts as empty; a store that cannot be written says
    // so and loses nothing else.
    registry.OpenKeyForWrite(lumetra::player::kPlacesKey)
        ->WriteValue("Place02", lumetra::platform::ValueType::Sz, "garbage");
    EXPECT_EQ(places.Find(medium(50)), std::nullopt);
    registry.RefuseKeys(true);
    EXPECT_FALSE(places.Remember(medium(3), {"x", 1}));
    EXPECT_EQ(places.Find(medium(3)), std::nullopt);
    registry.RefuseKeys(false);
    EXPECT_EQ(places.Find(medium(3)), (ResumePlace{"file3", 3}));
    EXPECT_EQ(registry.OpenKeyCount(), 0);
}

// Slots no player writes (another program may write the store): each counts as empty, a medium
// in two slots has the newer place, and the store goes on keeping the places of the newest 50
// media remembered afterwards, never overwriting a newer one.
TEST(ResumePlaces, SlotsNoPlayerWritesCountAsEmptyAndTheNewestFiftyAreKept) {
    using namespace std::string_literals;
    const std::string id = lumetra::player::MediumIdentity("HOSTILE", {"a.mp3"});
    const auto slot = [&](const std::string& sequence, const std::string& milliseconds,
                          const std::string& entry) {
        return id + "\n" + sequence + "\n" + milliseconds + "\n" + entry;
    };
    const struct {
        const char* name;
        std::vector<std::string> slots;  // Place01, Place02, ...
        std::optional<ResumePlace> found;
    } cases[] = {
        {"MaximalSequence", {slot("18446744073709551615", "1000", "a.mp3")}, std::nullopt},
        {"SequenceBeyondTheBound", {slot("9007199254740993", "1000", "a.mp3")}, std::nullopt},
        {"SequenceAtTheBound",
         {slot("9007199254740992", "1000", "a.mp3")},
         ResumePlace{"a.mp3", 1000}},
        {"HugeMilliseconds", {slot("5", "9223372036854775807", "a.mp3")}, std::nullopt},
        {"MoreThanADay", {slot("5", "86400001", "a.mp3")}, std::nullopt},
        {"NegativeMilliseconds", {slot("5", "-1", "a.mp3")}, std::nullopt},
        {"APlaceInAnEmptyEntry", {slot("5", "1000", "")}, std::nullopt},
        {"TheBeginning", {slot("5", "0", "")}, ResumePlace{"", 0}},
        {"OverlongEntry", {slot("5", "1000", std::string(5000, 'a'))}, std::nullopt},
        {"EntryWithANul", {slot("5", "1000", "a\0b.mp3"s)}, std::nullopt},
        {"EmptyValue", {""}, std::nullopt},
        {"TwoSlotsTheNewerLast",
         {slot("7", "1000", "old.mp3"), slot("9", "2000", "new.mp3")},
         ResumePlace{"new.mp3", 2000}},
        {"TwoSlotsTheNewerFirst",
         {slot("9", "2000", "new.mp3"), slot("7", "1000", "old.mp3")},
         ResumePlace{"new.mp3", 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumetra::platform::MemoryRegistry registry;
        const auto key = registry.OpenKeyForWrite(lumetra::player::kPlacesKey);
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            key->WriteValue("Place0" + std::to_string(i + 1), lumetra::platform::ValueType::Binary,
                            c.slots[i]);
        }
        ResumePlaces places(registry);
        EXPECT_EQ(places.Find(id), c.found);

        const auto medium = [](int i) { return "medium" + std::to_string(i); };
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(places.Remember(medium(i), {"file" + std::to_string(i), i}));
        for (int i = 0; i < 60; ++i) {
            SCOPED_TRACE(i);
            const std::optional<ResumePlace> expected =
                i < 10 ? std::nullopt : std::optional(ResumePlace{"file" + std::to_string(i), i});
            EXPECT_EQ(places.Find(medium(i)), expected);
        }
        EXPECT_EQ(places.Find(id), std::nullopt);
    }
}

// A registry that another program holds while `held` is set (for the writer's thread).
class HeldRegistry final : public lumetra::platform::Registry {
  public:
    lumetra::platform::KeyOpening TryOpenKeyForRead(std::string_view path) override {
        if (held)
            return {nullptr, true};
        return store.TryOpenKeyForRead(path);
    }
    std::unique_ptr<lumetra::platform::RegistryKey> OpenKeyForWrite(
        std::string_view path) override {
        return held ? nullptr : store.OpenKeyForWrite(path);
    }
    std::atomic<bool> held{true};
    lumetra::platform::MemoryRegistry store;
};

// Through the writer: a place remembered while the store is held is found at once (the newest one
// handed over), and it is what the store holds once the store is free.
TEST(ResumePlaces, APlaceRememberedWhileTheStoreIsHeldIsFoundAtOnceAndStoredLate) {
    HeldRegistry writerStore;
    lumetra::platform::MemoryRegistry readerStore;
    {
        lumetra::StoreWriter writer(writerStore, std::chrono::milliseconds(10));
        ResumePlaces places(readerStore, &writer);
        ASSERT_TRUE(places.Remember("disc", {"a.mp3", 1000}));
        ASSERT_TRUE(places.Remember("disc", {"b.mp3", 2000}));
        EXPECT_EQ(places.Find("disc"), (ResumePlace{"b.mp3", 2000}));
        EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(100)));
        EXPECT_EQ(places.Find("disc"), (ResumePlace{"b.mp3", 2000}));
        writerStore.held = false;
        ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
    }
    EXPECT_EQ(ResumePlaces(writerStore.store).Find("disc"), (ResumePlace{"b.mp3", 2000}));
}

TEST(ResumePlaces, TheIdentityTellsMediaApartWhateverTheOrderOfTheirFiles) {
    using lumetra::player::MediumIdentity;
    const std::string identity = MediumIdentity("DISC", {"a.mp3", "b/c.mp3"});
    EXPECT_EQ(identity.size(), 64u);
    EXPECT_EQ(MediumIdentity("DISC", {"b/c.mp3", "a.mp3"}), identity);
    EXPECT_NE(MediumIdentity("DISC2", {"a.mp3", "b/c.mp3"}), identity);
    EXPECT_NE(MediumIdentity("DISC", {"a.mp3", "b/c.mp3", "d.mp3"}), identity);
    // The parts are kept apart: a label cannot pass for a file.
    EXPECT_NE(MediumIdentity("DISCa.mp3", {"b/c.mp3"}), identity);
}

}  // namespace resume
