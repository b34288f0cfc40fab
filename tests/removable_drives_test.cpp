// Removable drives: the drive that plays one medium at a time (on the disc drive's and the
// removable media's doubles), and the udisks2 watcher against a udisks2 double on a private
// system bus, alone and behind that drive.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestSandbox.h"
#include "TraceLog.h"
#include "UDisks2Double.h"
#include "platform/drive/CombinedDrive.h"
#include "platform/drive/FakeDrive.h"
#include "platform/drive/FakeRemovableMedia.h"
#include "platform/drive/UDisks2Drives.h"
#include "platform/drive/VirtualDrive.h"

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MediumSpec;
using test::ScopedEnv;
using test::TempDir;
using test::UDisks2Double;
using test::WaitFor;

RemovableMedium Stick(const std::string& id, const std::string& label,
                      const fs::path& mountPoint = {}) {
    RemovableMedium medium;
    medium.id = id;
    medium.kind = MediumKind::UsbStick;
    medium.label = label;
    medium.fileSystem = "vfat";
    medium.mountPoint = mountPoint;
    return medium;
}

// What a read of the combined drive offers, in one line: "" for nothing, else the label, the
// file system, the type and the root.
std::string Offer(CombinedDrive& drive) {
    const VolumeInfo volume = drive.ReadVolume();
    if (volume.fileSystem.empty())
        return "";
    const char* type = drive.Type() == DriveType::Removable ? "removable" : "cd";
    return volume.label + " " + volume.fileSystem + " " + type + " " + drive.Root().string();
}

// ---- One medium at a time, on the doubles ----

// First in this program: a trace is read in a forked child, and only a process that has not
// traced yet gives its child a trace file of its own.
TEST(CombinedDrive, WithoutRemovableDrivesItIsTheDiscDriveAndSaysWhyOnce) {
    const std::string trace = test::TraceOfChild([] {
        auto disc = std::make_unique<FakeDrive>();
        auto media = std::make_unique<FakeRemovableMedia>();
        FakeDrive& tray = *disc;
        FakeRemovableMedia& sticks = *media;
        CombinedDrive drive(std::move(disc), std::move(media));
        drive.WatchRemovableDrives(true);
        sticks.unavailable = "no system bus";
        tray.InsertDataDisc("/disc");
        for (int tick = 0; tick < 3; ++tick) {
            if (drive.ReadVolume().fileSystem.empty())
                _exit(1);
        }
        sticks.unavailable = "udisks2 is not on the system bus";
        drive.ReadVolume();
        drive.ReadVolume();
        sticks.unavailable.clear();
        drive.ReadVolume();
        if (drive.Root() != "/disc")
            _exit(2);
    });
    std::vector<std::string> removable;
    for (const std::string& line : test::TraceEvents(trace)) {
        if (line.starts_with("removable"))
            removable.push_back(line);
    }
    EXPECT_EQ(removable,
              (std::vector<std::string>{
                  "removable watched", "removable unavailable: no system bus; discs play as before",
                  "removable unavailable: udisks2 is not on the system bus; discs play as before",
                  "removable watched"}))
        << trace;
    EXPECT_NE(trace.find("medium chosen disc fake"), std::string::npos) << trace;
}

class CombinedDriveTest : public ::testing::Test {
  public:  // the steps of a test's table change them
    CombinedDriveTest() {
        auto disc = std::make_unique<FakeDrive>();
        auto media = std::make_unique<FakeRemovableMedia>();
        disc_ = disc.get();
        media_ = media.get();
        drive_ = std::make_unique<CombinedDrive>(std::move(disc), std::move(media));
        drive_->WatchRemovableDrives(true);
    }

    FakeDrive* disc_;
    FakeRemovableMedia* media_;
    std::unique_ptr<CombinedDrive> drive_;
};

TEST_F(CombinedDriveTest, PlaysTheFirstMediumToArriveAndTheNextOnlyAfterItWent) {
    struct Step {
        const char* what;
        std::function<void(CombinedDriveTest&)> change;
        std::string offer;
    };
    const std::vector<Step> steps = {
        {"nothing in", [](auto&) {}, ""},
        {"a disc goes in", [](auto& t) { t.disc_->InsertDataDisc("/disc", "MUSIC"); },
         "MUSIC iso9660 cd /disc"},
        {"a stick comes while the disc plays",
         [](auto& t) { t.media_->Add(Stick("/s1", "STICK", "/media/STICK")); },
         "MUSIC iso9660 cd /disc"},
        {"the disc goes: empty once", [](auto& t) { t.disc_->Eject(); }, ""},
        {"then the stick", [](auto&) {}, "STICK VFAT removable /media/STICK"},
        {"a disc goes in while the stick plays",
         [](auto& t) { t.disc_->InsertDataDisc("/disc2", "OTHER"); },
         "STICK VFAT removable /media/STICK"},
        {"a second stick comes", [](auto& t) { t.media_->Add(Stick("/s2", "TWO", "/media/TWO")); },
         "STICK VFAT removable /media/STICK"},
        {"the stick goes: empty once", [](auto& t) { t.media_->Remove("/s1"); }, ""},
        {"then the disc, which came before the second stick", [](auto&) {},
         "OTHER iso9660 cd /disc2"},
        {"the disc goes", [](auto& t) { t.disc_->Eject(); }, ""},
        {"then the second stick", [](auto&) {}, "TWO VFAT removable /media/TWO"},
        {"mounted elsewhere meanwhile: gone",
         [](auto& t) { t.media_->media[0].mountPoint = "/media/TWO1"; }, ""},
        {"and taken anew", [](auto&) {}, "TWO VFAT removable /media/TWO1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(*this);
        EXPECT_EQ(Offer(*drive_), step.offer);
    }
    EXPECT_TRUE(media_->mountsAsked.empty()) << "every stick was mounted already";
}

TEST_F(CombinedDriveTest, TheFirstStickIsMountedWhileTheOthersWaitUnlessItsMountFails) {
    media_->Add(Stick("/s1", "FIRST"));
    media_->Add(Stick("/s2", "SECOND", "/media/SECOND"));
    EXPECT_EQ(Offer(*drive_), "");
    EXPECT_EQ(Offer(*drive_), "");
    EXPECT_EQ(media_->mountsAsked, (std::vector<std::string>{"/s1", "/s1"}));

    media_->mountTargets["/s1"] = "/media/FIRST";
    EXPECT_EQ(Offer(*drive_), "");  // asked now; the mount shows at the next read
    EXPECT_EQ(Offer(*drive_), "FIRST VFAT removable /media/FIRST");

    // Another round, in which the first stick cannot be mounted: the second plays meanwhile.
    media_->Remove("/s1");
    EXPECT_EQ(Offer(*drive_), "");
    EXPECT_EQ(Offer(*drive_), "SECOND VFAT removable /media/SECOND");
    media_->Remove("/s2");
    EXPECT_EQ(Offer(*drive_), "");
    media_->mountTargets.clear();
    media_->failMounts = true;
    media_->Add(Stick("/s3", "BROKEN"));
    media_->Add(Stick("/s4", "GOOD", "/media/GOOD"));
    EXPECT_EQ(Offer(*drive_), "");
    EXPECT_EQ(Offer(*drive_), "GOOD VFAT removable /media/GOOD");
}

TEST_F(CombinedDriveTest, SwitchedOffItIgnoresSticksAndLetsTheOneThatPlaysGo) {
    auto disc = std::make_unique<FakeDrive>();
    auto media = std::make_unique<FakeRemovableMedia>();
    FakeRemovableMedia& sticks = *media;
    CombinedDrive drive(std::move(disc), std::move(media));
    sticks.Add(Stick("/s1", "STICK", "/media/STICK"));
    EXPECT_EQ(Offer(drive), "");
    EXPECT_EQ(sticks.starts, 0) << "nothing is watched before the setting says so";

    drive.WatchRemovableDrives(true);
    EXPECT_EQ(Offer(drive), "STICK VFAT removable /media/STICK");
    EXPECT_EQ(sticks.starts, 1);
    drive.WatchRemovableDrives(false);
    EXPECT_EQ(Offer(drive), "");
    EXPECT_EQ(Offer(drive), "");
    drive.WatchRemovableDrives(true);
    EXPECT_EQ(Offer(drive), "STICK VFAT removable /media/STICK");
    EXPECT_EQ(sticks.starts, 2) << "the source starts only once itself";
}

TEST_F(CombinedDriveTest, AnAudioCdComesThroughAndAStickNeverIsOne) {
    disc_->InsertAudioCd(3);
    EXPECT_EQ(Offer(*drive_), "Audio CD CDFS cd ");
    EXPECT_EQ(drive_->AudioTracks().size(), 3u);
    disc_->Eject();
    media_->Add(Stick("/s1", "Audio CD", "/media/x"));
    EXPECT_EQ(Offer(*drive_), "");
    EXPECT_EQ(Offer(*drive_), "Audio CD VFAT removable /media/x");
    EXPECT_TRUE(drive_->AudioTracks().empty());
}

// ---- udisks2 ----

class UDisks2DrivesTest : public ::testing::Test {
  protected:
    // Waits until Present() holds `expected` (id, then mount point, per medium).
    bool WaitForMedia(const UDisks2Drives& drives,
                      const std::vector<std::pair<std::string, fs::path>>& expected,
                      std::chrono::milliseconds limit = 10s) {
        return WaitFor(
            [&] {
                std::vector<std::pair<std::string, fs::path>> present;
                for (const RemovableMedium& medium : drives.Present())
                    present.emplace_back(medium.id, medium.mountPoint);
                return present == expected;
            },
            limit);
    }

    std::string Describe(const UDisks2Drives& drives) {
        std::string text;
        for (const RemovableMedium& medium : drives.Present()) {
            text += medium.id + " " + std::string(MediumKindName(medium.kind)) + " '" +
                    medium.label + "' " + medium.fileSystem + " at '" + medium.mountPoint.string() +
                    "'" + (medium.mountFailed ? " failed" : "") + "\n";
        }
        return text.empty() ? "nothing present" : text;
    }

    TempDir media_;
    UDisks2Double double_;
    ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", double_.Address()};
};

TEST_F(UDisks2DrivesTest, OffersSticksAndCardsButNeverSystemDisksIgnoredOnesOrRawDrives) {
    const fs::path stickFolder = media_ / "STICK";
    const fs::path cardFolder = media_ / "CARD";
    // Present before the watcher starts: listed by GetManagedObjects.
    const std::string stick = double_.Add("sdb1", {.label = "STICK", .mountPoint = stickFolder});
    double_.Add(
        "sda2",
        {.bus = "ata", .removable = false, .label = "root", .hintSystem = true, .mountPoint = "/"});
    double_.Add(
        "sda3",
        {.bus = "ata", .removable = false, .label = "data", .mountTarget = media_ / "data"});
    UDisks2Drives drives;
    drives.Start();
    ASSERT_TRUE(WaitForMedia(drives, {{stick, stickFolder}})) << Describe(drives);

    // Added while it watches: InterfacesAdded.
    const std::string card =
        double_.Add("mmcblk0p1", {.bus = "sdio", .label = "CARD", .mountPoint = cardFolder});
    double_.Add("sdc1", {.label = "HIDDEN", .hintIgnore = true, .mountTarget = media_ / "h"});
    double_.Add("sdd1", {.label = "SYSTEM", .hintSystem = true, .mountTarget = media_ / "s"});
    double_.Add("sde", {.label = "", .usage = "", .hasFilesystem = false});
    double_.Add("sdf1", {.label = "SWAP", .usage = "other", .hasFilesystem = false});
    ASSERT_TRUE(WaitForMedia(drives, {{stick, stickFolder}, {card, cardFolder}}))
        << Describe(drives);
    const auto media = drives.Present();
    EXPECT_EQ(media[0].kind, MediumKind::UsbStick);
    EXPECT_EQ(media[0].label, "STICK");
    EXPECT_EQ(media[0].fileSystem, "vfat");
    EXPECT_EQ(media[1].kind, MediumKind::MemoryCard);
    EXPECT_EQ(media[1].label, "CARD");
    EXPECT_EQ(drives.Unavailable(), "");

    // Nothing that is not offered is ever mounted.
    for (const char* name : {"sda3", "sdc1", "sdd1"}) {
        drives.Mount("/org/freedesktop/UDisks2/block_devices/" + std::string(name));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(double_.MountCalls(name), 0) << name;
    }
}

TEST_F(UDisks2DrivesTest, MountsAStickNobodyMountedOnceAndLetsItGoWhenUnmountedOrTakenOut) {
    UDisks2Drives drives;
    drives.Start();
    const fs::path target = media_ / "MUSIC";
    const std::string stick = double_.Add("sdb1", {.label = "MUSIC", .mountTarget = target});
    ASSERT_TRUE(WaitForMedia(drives, {{stick, ""}})) << Describe(drives);
    drives.Mount(stick);
    drives.Mount(stick);  // while the first is under way: nothing more
    ASSERT_TRUE(WaitForMedia(drives, {{stick, target}})) << Describe(drives);
    drives.Mount(stick);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(double_.MountCalls("sdb1"), 1);

    // Unmounted by someone else: gone, and not mounted again behind the user's back.
    double_.SetMountPoint("sdb1", "");
    ASSERT_TRUE(WaitForMedia(drives, {})) << Describe(drives);
    drives.Mount(stick);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(double_.MountCalls("sdb1"), 1);
    // Mounted again by the user: back.
    double_.SetMountPoint("sdb1", target);
    ASSERT_TRUE(WaitForMedia(drives, {{stick, target}})) << Describe(drives);
    // Taken out.
    double_.Remove("sdb1");
    ASSERT_TRUE(WaitForMedia(drives, {})) << Describe(drives);
    // Put back: a new medium, mounted anew.
    double_.Add("sdb1", {.label = "MUSIC", .mountTarget = target});
    ASSERT_TRUE(WaitForMedia(drives, {{stick, ""}})) << Describe(drives);
    drives.Mount(stick);
    ASSERT_TRUE(WaitForMedia(drives, {{stick, target}})) << Describe(drives);
    EXPECT_EQ(double_.MountCalls("sdb1"), 1) << "the calls count per medium put in";
}

TEST_F(UDisks2DrivesTest, AFailedMountIsNotTriedAgainBeforeItsPause) {
    UDisks2Drives drives;
    drives.Start();
    const std::string stick = double_.Add("sdb1", {.label = "BAD", .mountTarget = media_ / "x"});
    double_.FailMounts("sdb1", "Error mounting: wrong fs type");
    ASSERT_TRUE(WaitForMedia(drives, {{stick, ""}})) << Describe(drives);
    drives.Mount(stick);
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto media = drives.Present();
            return media.size() == 1 && media[0].mountFailed;
        },
        10s))
        << Describe(drives);
    drives.Mount(stick);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(double_.MountCalls("sdb1"), 1);
}

TEST_F(UDisks2DrivesTest, BehindTheCombinedDriveASecondStickTakesOverAndDiscsWait) {
    TempDir tray;
    fs::create_directories(tray / "disc");
    const fs::path first = media_ / "FIRST";
    const fs::path second = media_ / "SECOND";
    auto removable = std::make_unique<UDisks2Drives>();
    CombinedDrive drive(std::make_unique<VirtualDrive>(tray.path()), std::move(removable));
    drive.WatchRemovableDrives(true);
    // The disc was in first.
    EXPECT_EQ(Offer(drive), "LUMETRA ISO9660 cd " + (tray / "disc").string());
    double_.Add("sdb1", {.label = "FIRST", .mountTarget = first});
    double_.Add("sdc1", {.label = "SECOND", .mountPoint = second});
    fs::rename(tray / "disc", tray / "shelf");
    EXPECT_EQ(Offer(drive), "");
    // The first stick came first: it is mounted and plays, the second waits.
    std::string offer;
    ASSERT_TRUE(WaitFor([&] { return (offer = Offer(drive)) != ""; }, 10s));
    EXPECT_EQ(offer, "FIRST VFAT removable " + first.string());
    EXPECT_EQ(double_.MountCalls("sdb1"), 1);
    fs::rename(tray / "shelf", tray / "disc");
    EXPECT_EQ(Offer(drive), "FIRST VFAT removable " + first.string());

    double_.Remove("sdb1");
    ASSERT_TRUE(WaitFor([&] { return Offer(drive) == ""; }, 10s));
    EXPECT_EQ(Offer(drive), "SECOND VFAT removable " + second.string());
    double_.Remove("sdc1");
    ASSERT_TRUE(WaitFor([&] { return Offer(drive) == ""; }, 10s));
    EXPECT_EQ(Offer(drive), "LUMETRA ISO9660 cd " + (tray / "disc").string());
}

// ---- Without udisks2 ----

struct MissingCase {
    const char* name;
    std::function<std::unique_ptr<UDisks2Double>()> start;
    std::string reason;  // how Unavailable() starts
};

class UDisks2MissingTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(UDisks2MissingTest, NothingIsPresentTheReasonIsKnownAndDiscsStillPlay) {
    const MissingCase& c = GetParam();
    const std::unique_ptr<UDisks2Double> service = c.start();
    TempDir dead;
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS",
                        service ? service->Address() : "unix:path=" + (dead / "no-bus").string());
    if (service && c.reason.starts_with("udisks2 does not list"))
        service->Add("sdb1", {.label = "STICK", .mountPoint = dead / "x"});
    TempDir tray;
    fs::create_directories(tray / "disc");
    auto removable = std::make_unique<UDisks2Drives>();
    UDisks2Drives* watcher = removable.get();
    CombinedDrive drive(std::make_unique<VirtualDrive>(tray.path()), std::move(removable));
    drive.WatchRemovableDrives(true);
    ASSERT_TRUE(WaitFor([&] { return !watcher->Unavailable().empty(); }, 20s));
    EXPECT_TRUE(watcher->Unavailable().starts_with(c.reason)) << watcher->Unavailable();
    EXPECT_TRUE(watcher->Present().empty());
    EXPECT_EQ(Offer(drive), "LUMETRA ISO9660 cd " + (tray / "disc").string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UDisks2MissingTest,
    ::testing::Values(
        MissingCase{"NoSystemBus", [] { return nullptr; }, "cannot reach the system bus"},
        MissingCase{"ServiceMissing",
                    [] { return std::make_unique<UDisks2Double>(UDisks2Double::Service::Missing); },
                    "udisks2 is not on the system bus"},
        MissingCase{
            "AccessDenied",
            [] { return std::make_unique<UDisks2Double>(UDisks2Double::Service::AccessDenied); },
            "udisks2 does not list its drives"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetra::platform
