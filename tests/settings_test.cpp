// The settings store: the fallbacks of every stored form, the round trip of all the values,
// failures of the key and of single values, the list split, and two programs writing at once.

#include "common/Settings.h"

#include "common/StoreWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <variant>

#include "RegistryKinds.h"
#include "TestSandbox.h"
#include "platform/registry/MemoryRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SqliteRegistry.h"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using platform::MemoryRegistry;
using platform::Registry;
using platform::RegistryError;
using platform::RegValue;
using platform::ValueType;

using Value = std::variant<std::string, bool>;

std::size_t Index(SettingId id) {
    return static_cast<std::size_t>(id);
}

// A program's copy as plain values; remembers the order in which values were handed over.
class ValueCopy : public SettingsCopy {
  public:
    // Texts `text + "-" + name`, booleans all `flag`.
    static ValueCopy Marked(const std::string& text, bool flag) {
        return Patterned(text, [flag](std::size_t) { return flag; });
    }
    // Texts `text + "-" + name`; the n-th boolean of the table (from 0) is flagOf(n).
    static ValueCopy Patterned(const std::string& text,
                               const std::function<bool(std::size_t)>& flagOf) {
        ValueCopy copy;
        std::size_t booleans = 0;
        for (const SettingDef& setting : kSettings) {
            copy.values[Index(setting.id)] = setting.kind == SettingKind::Text
                                                 ? Value(text + "-" + std::string(setting.name))
                                                 : Value(flagOf(booleans++));
        }
        return copy;
    }

    void PutText(SettingId id, const std::string& value) override { Put(id, value); }
    void PutBool(SettingId id, bool value) override { Put(id, value); }
    std::string GetText(SettingId id) const override {
        return std::get<std::string>(values[Index(id)]);
    }
    bool GetBool(SettingId id) const override { return std::get<bool>(values[Index(id)]); }

    std::array<Value, kSettingCount> values;
    std::vector<SettingId> handedOver;

  private:
    void Put(SettingId id, Value value) {
        values[Index(id)] = std::move(value);
        handedOver.push_back(id);
    }
};

std::string Dword(std::uint32_t n) {
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
            static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

std::optional<RegValue> Stored(Registry& registry, std::string_view name) {
    auto key = registry.OpenKeyForRead(kSettingsKey);
    return key ? key->ReadValue(name) : std::nullopt;
}

// --- reading: one stored form of one value per case ---

struct ReadCase {
    const char* what;
    SettingId id;
    std::optional<RegValue> stored;  // nullopt: the value is missing
    Value expected;
};

const ReadCase kReadCases[] = {
    {"missing text reads empty, not its default", SettingId::FileTypes, std::nullopt, ""s},
    {"missing boolean reads its default (true)", SettingId::AutoPlay, std::nullopt, true},
    {"missing boolean reads its default (false)", SettingId::doBeep, std::nullopt, false},
    // A store written before sticks played has no RemovableDrives: they play.
    {"store without RemovableDrives plays sticks", SettingId::RemovableDrives, std::nullopt, true},
    {"text", SettingId::SizeLess, RegValue{ValueType::Sz, "0150\0"s}, "0150"s},
    {"text of size 0 reads empty", SettingId::SizeMore, RegValue{ValueType::Sz, ""}, ""s},
    {"text of a NUL only reads empty", SettingId::SizeMore, RegValue{ValueType::Sz, "\0"s}, ""s},
    {"text ends at its first NUL", SettingId::FileTypes, RegValue{ValueType::Sz, "mp3\0wav\0"s},
     "mp3"s},
    {"text without its NUL", SettingId::NotFileTypes, RegValue{ValueType::Sz, "mid"}, "mid"s},
    {"expandable text is not expanded", SettingId::FileTypes,
     RegValue{ValueType::ExpandSz, "%HOME%,mp3\0"s}, "%HOME%,mp3"s},
    {"UTF-8 text", SettingId::NotFileTypes, RegValue{ValueType::Sz, "мп3,wav\0"s}, "мп3,wav"s},
    {"number for a text reads its default", SettingId::SizeLess,
     RegValue{ValueType::Dword, Dword(5)}, "200"s},
    {"binary for a text reads its default", SettingId::NotFileTypes,
     RegValue{ValueType::Binary, "mid\0"s}, "midi,mid,rmi"s},
    {"unknown type for a text reads its default", SettingId::FileTypes,
     RegValue{static_cast<ValueType>(7), "mp3\0\0"s}, "mp3,wav,midi,mid,rmi"s},
    {"empty value of another type reads empty", SettingId::SizeLess, RegValue{ValueType::Dword, ""},
     ""s},
    {"DWORD 1", SettingId::doBeep, RegValue{ValueType::Dword, Dword(1)}, true},
    {"DWORD 0", SettingId::AutoPlay, RegValue{ValueType::Dword, Dword(0)}, false},
    {"any nonzero DWORD is true", SettingId::doBeep, RegValue{ValueType::Dword, Dword(0x100)},
     true},
    {"high-bit DWORD is true", SettingId::EndLessPlay,
     RegValue{ValueType::Dword, Dword(0x80000000u)}, true},
    {"short DWORD counts its bytes", SettingId::doRandomSort,
     RegValue{ValueType::Dword, "\x01\x00"s}, true},
    {"DWORD longer than 4 bytes reads its default (true)", SettingId::notPlayWithSize,
     RegValue{ValueType::Dword, Dword(0) + Dword(0)}, true},
    {"DWORD longer than 4 bytes reads its default (false)", SettingId::doBeep,
     RegValue{ValueType::Dword, Dword(1) + Dword(1)}, false},
    {"text for a boolean reads its default", SettingId::doBeep, RegValue{ValueType::Sz, "1\0"s},
     false},
    {"binary for a boolean reads its default", SettingId::doMessage,
     RegValue{ValueType::Binary, Dword(0)}, true},
};

TEST(ReadFallbacks, EachStoredFormReadsAsTheStoreDefines) {
    for (const ReadCase& each : kReadCases) {
        SCOPED_TRACE(each.what);
        MemoryRegistry registry;
        auto key = registry.OpenKeyForWrite(kSettingsKey);
        const std::string_view name = Setting(each.id).name;
        if (each.stored)
            key->WriteValue(name, each.stored->type, each.stored->data);

        ValueCopy copy;
        ASSERT_TRUE(GetMyReg(registry, copy));
        EXPECT_EQ(copy.values[Index(each.id)], each.expected);
    }
}

TEST(ReadFallbacks, AValueThatCannotBeReadGivesItsDefault) {
    MemoryRegistry registry;
    registry.OpenKeyForWrite(kSettingsKey);
    registry.FailReadOf("FileTypes");
    registry.FailReadOf("doMessage");
    ValueCopy copy;
    ASSERT_TRUE(GetMyReg(registry, copy));
    EXPECT_EQ(copy.values[Index(SettingId::FileTypes)], Value("mp3,wav,midi,mid,rmi"s));
    EXPECT_EQ(copy.values[Index(SettingId::doMessage)], Value(true));
}

TEST(ReadFallbacks, AnEmptyKeyGivesEveryBooleanItsDefaultAndEveryTextEmpty) {
    MemoryRegistry registry;
    registry.OpenKeyForWrite(kSettingsKey);
    ValueCopy copy;
    ASSERT_TRUE(GetMyReg(registry, copy));
    for (const SettingDef& setting : kSettings) {
        SCOPED_TRACE(setting.name);
        EXPECT_EQ(copy.values[Index(setting.id)],
                  setting.kind == SettingKind::Text ? Value(""s) : Value(setting.boolDefault));
    }
}

// --- both registries ---

class SettingsStore : public test::OnEachRegistry {};

TEST_P(SettingsStore, AllFifteenValuesTravelInTableOrderInTheirStoredForms) {
    ValueCopy written = ValueCopy::Marked("Типы mp3", true);
    written.values[Index(SettingId::SizeLess)] = "0200"s;  // kept exactly as typed
    written.values[Index(SettingId::notPlayWithType)] = false;
    ASSERT_TRUE(SetMyReg(*registry_, written));

    for (const SettingDef& setting : kSettings) {
        SCOPED_TRACE(setting.name);
        const auto stored = Stored(*registry_, setting.name);
        ASSERT_TRUE(stored.has_value());
        if (setting.kind == SettingKind::Text) {
            EXPECT_EQ(*stored, (RegValue{ValueType::Sz, written.GetText(setting.id) + '\0'}));
        } else {
            EXPECT_EQ(*stored, (RegValue{ValueType::Dword, Dword(written.GetBool(setting.id))}));
        }
    }

    ValueCopy read;
    ASSERT_TRUE(GetMyReg(*registry_, read));
    EXPECT_EQ(read.values, written.values);
    std::vector<SettingId> tableOrder;
    for (const SettingDef& setting : kSettings) tableOrder.push_back(setting.id);
    EXPECT_EQ(read.handedOver, tableOrder);
}

// The direction above checks names and forms through the settings table itself; this one holds
// the table to the fixed names, in both directions, with a mixed pattern of booleans.
TEST_P(SettingsStore, EachValueIsStoredAndReadUnderItsFixedName) {
    struct Fixed {
        const char* name;
        Value value;
    };
    const Fixed fixed[] = {
        {"FileTypes", "ogg,mp3"s},  {"notPlayWithSize", false}, {"doSizeLess", true},
        {"SizeLess", "12"s},        {"doSizeMore", false},      {"SizeMore", "34"s},
        {"notPlayWithType", true},  {"NotFileTypes", "rmi"s},   {"EndLessPlay", true},
        {"AutoUpgrade", false},     {"doBeep", true},           {"doMessage", false},
        {"doRandomSort", true},     {"AutoSave", false},        {"AutoPlay", true},
        {"RemovableDrives", false}, {"ResumePlay", false},      {"AnnounceTrack", true},
    };
    ASSERT_EQ(std::size(fixed), kSettingCount);
    ValueCopy written;
    for (std::size_t i = 0; i < kSettingCount; ++i) written.values[i] = fixed[i].value;
    ASSERT_TRUE(SetMyReg(*registry_, written));
    for (const Fixed& each : fixed) {
        SCOPED_TRACE(each.name);
        const RegValue expected =
            std::holds_alternative<bool>(each.value)
                ? RegValue{ValueType::Dword, Dword(std::get<bool>(each.value))}
                : RegValue{ValueType::Sz, std::get<std::string>(each.value) + '\0'};
        EXPECT_EQ(Stored(*registry_, each.name), expected);
    }

    // Read back from values written under the fixed names, each the opposite of the above.
    auto key = registry_->OpenKeyForWrite(kSettingsKey);
    for (const Fixed& each : fixed) {
        if (std::holds_alternative<bool>(each.value)) {
            key->WriteValue(each.name, ValueType::Dword, Dword(!std::get<bool>(each.value)));
        } else {
            key->WriteValue(each.name, ValueType::Sz, "x" + std::get<std::string>(each.value));
        }
    }
    key.reset();
    ValueCopy read;
    ASSERT_TRUE(GetMyReg(*registry_, read));
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        SCOPED_TRACE(fixed[i].name);
        if (std::holds_alternative<bool>(fixed[i].value)) {
            EXPECT_EQ(read.values[i], Value(!std::get<bool>(fixed[i].value)));
        } else {
            EXPECT_EQ(read.values[i], Value("x" + std::get<std::string>(fixed[i].value)));
        }
    }
}

TEST_P(SettingsStore, WithoutTheKeyNothingIsRead) {
    ValueCopy copy = ValueCopy::Marked("untouched", true);
    const auto before = copy.values;
    EXPECT_FALSE(GetMyReg(*registry_, copy));
    EXPECT_EQ(copy.values, before);
    EXPECT_TRUE(copy.handedOver.empty());
}

TEST_P(SettingsStore, OtherValuesUnderTheKeyAreLeftAlone) {
    const RegValue foreign{ValueType::Binary, "\0\1\2"s};
    registry_->OpenKeyForWrite(kSettingsKey)->WriteValue("Volume", foreign.type, foreign.data);
    ASSERT_TRUE(SetMyReg(*registry_, ValueCopy::Marked("x", false)));
    ValueCopy copy;
    ASSERT_TRUE(GetMyReg(*registry_, copy));
    EXPECT_EQ(Stored(*registry_, "Volume"), foreign);
}

TEST_P(SettingsStore, ValuesWrittenUnderAnotherLetterCaseAreTheSameValues) {
    auto key = registry_->OpenKeyForWrite("\\software\\quandrel\\LUMETRA");
    key->WriteValue("FILETYPES", ValueType::Sz, "ogg\0"s);
    key->WriteValue("dobeep", ValueType::Dword, Dword(1));
    ValueCopy copy;
    ASSERT_TRUE(GetMyReg(*registry_, copy));
    EXPECT_EQ(copy.values[Index(SettingId::FileTypes)], Value("ogg"s));
    EXPECT_EQ(copy.values[Index(SettingId::doBeep)], Value(true));
}

INSTANTIATE_TEST_SUITE_P(Registries, SettingsStore, testing::ValuesIn(test::RegistryKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- failures of the key and of single values ---

TEST(SettingsFailures, AKeyThatCannotBeOpenedChangesAndWritesNothing) {
    MemoryRegistry registry;
    ASSERT_TRUE(SetMyReg(registry, ValueCopy::Marked("stored", true)));
    registry.RefuseKeys(true);

    ValueCopy copy = ValueCopy::Marked("untouched", false);
    const auto before = copy.values;
    EXPECT_FALSE(GetMyReg(registry, copy));
    EXPECT_EQ(copy.values, before);
    EXPECT_FALSE(SetMyReg(registry, copy));

    registry.RefuseKeys(false);
    ValueCopy stored;
    ASSERT_TRUE(GetMyReg(registry, stored));
    EXPECT_EQ(stored.values, ValueCopy::Marked("stored", true).values);
}

TEST(SettingsFailures, AValueThatCannotBeWrittenStopsTheWriteThere) {
    for (const SettingId failing :
         {SettingId::FileTypes, SettingId::SizeLess, SettingId::AutoPlay}) {
        const std::string_view failingName = Setting(failing).name;
        SCOPED_TRACE(failingName);
        MemoryRegistry registry;
        const ValueCopy before = ValueCopy::Marked("old", false);
        ASSERT_TRUE(SetMyReg(registry, before));
        registry.FailWriteOf(failingName);

        const ValueCopy after = ValueCopy::Marked("new", true);
        try {
            SetMyReg(registry, after);
            ADD_FAILURE() << "the failed write was not reported";
        } catch (const RegistryError& error) {
            EXPECT_EQ(error.what(), "Failed to set data for '" + std::string(failingName) + "'");
        }
        EXPECT_EQ(registry.OpenKeyCount(), 0);

        ValueCopy stored;
        ASSERT_TRUE(GetMyReg(registry, stored));
        for (const SettingDef& setting : kSettings) {
            SCOPED_TRACE(setting.name);
            const ValueCopy& expected = setting.id < failing ? after : before;
            EXPECT_EQ(stored.values[Index(setting.id)], expected.values[Index(setting.id)]);
        }
    }
}

// Another program holds the store while it is read: what could not be read is never written back
// over what the user stored, whatever the program's copy holds by the time it writes.
TEST(SettingsFailures, ValuesTheStoreCouldNotGiveAreLeftAsStored) {
    const struct {
        const char* name;
        std::vector<SettingId> failing;  // none: the whole store is held
    } cases[] = {
        {"TwoValues", {SettingId::SizeMore, SettingId::ResumePlay}},
        {"TheWholeStore", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRegistry registry;
        const ValueCopy stored = ValueCopy::Marked("stored", true);
        ASSERT_TRUE(SetMyReg(registry, stored));
        for (const SettingId id : c.failing) registry.FailReadOf(Setting(id).name);
        registry.HoldElsewhere(c.failing.empty());

        ValueCopy copy = ValueCopy::Marked("start", false);
        const SettingsLoad load = LoadMyReg(registry, copy);
        SettingsMask expectedUnread;
        for (const SettingId id : c.failing) expectedUnread.set(Index(id));
        EXPECT_EQ(load.unavailable, c.failing.empty());
        EXPECT_EQ(load.opened, !c.failing.empty());
        EXPECT_EQ(load.unread, expectedUnread);
        const SettingsMask leave = load.unavailable ? SettingsMask().set() : load.unread;

        // The program changes every value meanwhile, then closes once the store is free.
        registry.ClearFailures();
        const ValueCopy changed = ValueCopy::Marked("changed", false);
        ASSERT_TRUE(SetMyReg(registry, changed, leave));
        ValueCopy after;
        ASSERT_TRUE(GetMyReg(registry, after));
        for (const SettingDef& setting : kSettings) {
            SCOPED_TRACE(setting.name);
            const ValueCopy& expected = leave[Index(setting.id)] ? stored : changed;
            EXPECT_EQ(after.values[Index(setting.id)], expected.values[Index(setting.id)]);
        }
    }
}

// The writer's thread: a write handed over while the store is held waits, is tried again until
// it goes through, and the newest write of a kind is the one stored; the one who hands over never
// waits for the store.
TEST(StoreWriterTest, WritesHeldOffAreWrittenLateInOrderTheNewestOfEachKind) {
    MemoryRegistry registry;
    std::atomic<bool> held{true};
    std::atomic<int> attempts{0};
    const auto write = [&](std::string name, std::string text) {
        return [&, name, text](Registry& store) {
            ++attempts;
            if (held)
                throw RegistryError("database is locked");
            const auto key = store.OpenKeyForWrite(kSettingsKey);
            const auto before = key->ReadValue("Order");
            key->WriteValue(name, ValueType::Sz, text);
            key->WriteValue("Order", ValueType::Sz, (before ? before->data : "") + name + ";");
            return true;
        };
    };
    {
        StoreWriter writer(registry, std::chrono::milliseconds(20));
        const auto started = std::chrono::steady_clock::now();
        writer.Hand("SizeLess", write("SizeLess", "1"));
        writer.Hand("SizeMore", write("SizeMore", "2"));
        writer.Hand("SizeMore", write("SizeMore", "3"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
        EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(300))) << "written through a lock";
        EXPECT_GE(attempts.load(), 3) << "not tried again while held";

        held = false;
        ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
    }
    const auto key = registry.OpenKeyForRead(kSettingsKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadValue("SizeLess"), (RegValue{ValueType::Sz, "1"}));
    EXPECT_EQ(key->ReadValue("SizeMore"), (RegValue{ValueType::Sz, "3"}));
    EXPECT_EQ(key->ReadValue("Order"), (RegValue{ValueType::Sz, "SizeLess;SizeMore;"}));
}

TEST(SettingsFailures, TheKeyIsClosedWhenTheCopyFailsToTakeAValue) {
    struct FailingCopy : ValueCopy {
        void PutText(SettingId id, const std::string&) override {
            if (id == SettingId::SizeMore)
                throw std::runtime_error("refused");
        }
    };
    MemoryRegistry registry;
    ASSERT_TRUE(SetMyReg(registry, ValueCopy::Marked("x", true)));
    FailingCopy copy;
    EXPECT_THROW(GetMyReg(registry, copy), std::runtime_error);
    EXPECT_EQ(registry.OpenKeyCount(), 0);
}

// --- the list format ---

TEST(SplitList, ItemsComeLastFirstWithoutSeparators) {
    const struct {
        std::string_view text;
        TArString items;
    } cases[] = {
        {"mp3,wav,midi,mid,rmi", {"rmi", "mid", "midi", "wav", "mp3"}},
        {"mp3, wav;;.ogg ", {"ogg", "wav", "mp3"}},
        {"Mp3; wAV ,OGG", {"OGG", "wAV", "Mp3"}},
        {" .,;mp3", {"mp3"}},
        {",;. ., ", {}},
        {"", {}},
        {"mp3", {"mp3"}},
        {"мп3,wav", {"wav", "мп3"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        EXPECT_EQ(SplitList(each.text), each.items);
    }
}

// --- two programs writing the hive at once ---

// Writes `copy` over and over for `duration`. Runs in a child process: the exit status tells
// the parent whether every write succeeded.
[[noreturn]] void WriteRepeatedly(const ValueCopy& copy, std::chrono::milliseconds duration) {
    try {
        platform::SqliteRegistry registry;
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            if (!SetMyReg(registry, copy))
                _exit(2);
        }
        _exit(0);
    } catch (const std::exception& error) {
        std::cerr << "writer " << getpid() << ": " << error.what() << std::endl;
        _exit(1);
    }
}

bool IsOneOf(const Value& value, std::initializer_list<const ValueCopy*> copies, SettingId id) {
    for (const ValueCopy* copy : copies) {
        if (copy->values[Index(id)] == value)
            return true;
    }
    return false;
}

TEST(SettingsConcurrency, TwoProcessesWritingAtOnceInterleaveValueByValue) {
    platform::SqliteRegistry registry;
    // Mixed patterns: where the two writers agree on a boolean the result must be theirs and
    // differ from the initial value, so a lost or misplaced write shows in the booleans too.
    const ValueCopy first = ValueCopy::Patterned("first", [](std::size_t n) { return n % 2 == 0; });
    const ValueCopy second =
        ValueCopy::Patterned("second", [](std::size_t n) { return n % 3 == 0; });
    const ValueCopy initial =
        ValueCopy::Patterned("initial", [](std::size_t n) { return n % 2 != 0; });
    ASSERT_TRUE(SetMyReg(registry, initial));

    std::vector<pid_t> writers;
    for (const ValueCopy* copy : {&first, &second}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            WriteRepeatedly(*copy, std::chrono::milliseconds(2000));
        writers.push_back(pid);
    }

    // Reading meanwhile never fails (a failed read would give a default) and never sees
    // anything but whole values one of the programs wrote.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t running = writers.size();
    std::vector<int> statuses;
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        ValueCopy seen;
        ASSERT_TRUE(GetMyReg(registry, seen));
        for (const SettingDef& setting : kSettings) {
            ASSERT_TRUE(
                IsOneOf(seen.values[Index(setting.id)], {&initial, &first, &second}, setting.id))
                << setting.name;
        }
        for (pid_t& writer : writers) {
            int status = 0;
            if (writer > 0 && waitpid(writer, &status, WNOHANG) == writer) {
                statuses.push_back(status);
                writer = 0;
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const pid_t writer : writers) {
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
    }
    ASSERT_EQ(running, 0u) << "a writer hung";
    for (const int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a writer failed (see its message above)";
    }

    ValueCopy final;
    ASSERT_TRUE(GetMyReg(registry, final));
    for (const SettingDef& setting : kSettings) {
        EXPECT_TRUE(IsOneOf(final.values[Index(setting.id)], {&first, &second}, setting.id))
            << setting.name;
    }
}

}  // namespace
}  // namespace lumetra
