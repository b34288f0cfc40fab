// lumetra-bench: each benchmark is measured against a reference in the same run.
//
// Benchmarks named "<name>/ours" and "<name>/reference" form a pair: after all have run, one line
// "ratio <name> <value>" is printed per pair, the value being ours / reference, each side taken
// as its best repetition (the one least disturbed by the rest of the machine).
//
// The catalogue pair: the engine's whole catalogue build of a disc (scan, type filter, sort in
// the Russian order, the list handed to the window) against `find <root> -type f` over the same
// tree, run as a child process with its output to /dev/null. Both run warm: each tree is
// scanned once by both before any timing. The trees are generated in a temporary folder that is
// removed afterwards; their files are empty.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/drive/FakeDrive.h"
#include "platform/media/FakeMediaDevice.h"
#include "platform/text/IcuCollator.h"
#include "player/logic/MainMedi.h"
#include "player/logic/fakes/FakeEngineHost.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// ---- Generated discs ---------------------------------------------------------------------------

// A temporary folder removed with the object.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "lumetra-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temp folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void Touch(const fs::path& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string());
    close(fd);
}

// A music collection of `folders` folders holding ten files each: artists at the top, each with
// nine albums; every folder holds nine tracks and a cover picture. Half the names are Cyrillic.
void MakeDisc(const fs::path& root, int folders) {
    const int artists = folders / 10;
    char name[256];
    for (int a = 0; a < artists; ++a) {
        const bool cyrillic = a % 2 == 1;
        std::snprintf(name, sizeof name, cyrillic ? "Исполнитель %03d" : "Artist %03d", a);
        const fs::path artist = root / name;
        std::vector<fs::path> holders{artist};
        for (int b = 0; b < 9; ++b) {
            std::snprintf(name, sizeof name, cyrillic ? "Альбом %02d (%d)" : "Album %02d (%d)", b,
                          1990 + (a + b) % 30);
            holders.push_back(artist / name);
        }
        for (const fs::path& folder : holders) {
            fs::create_directories(folder);
            for (int t = 1; t <= 9; ++t) {
                std::snprintf(name, sizeof name,
                              cyrillic ? "%02d - Песня номер %d.mp3" : "%02d - Track Number %d.mp3",
                              t, (a * 7 + t * 13) % 100);
                Touch(folder / name);
            }
            Touch(folder / "cover.jpg");
        }
    }
}

struct Disc {
    std::string name;
    int files;
    fs::path root;
};

// ---- The two sides -----------------------------------------------------------------------------

class FixedClock : public lumetra::platform::Clock {
  public:
    std::uint32_t MillisecondsSinceMidnight() const override { return 0; }
    void Sleep(int) override {}
};

// The engine as the player builds it, on doubles of everything but the file system.
struct Catalogue {
    lumetra::platform::FakeMediaDevice device;
    lumetra::platform::FakeDrive drive;
    lumetra::player::FakeEngineHost host{&device};
    FixedClock clock;
    lumetra::platform::IcuCollator collator{"ru_RU"};
    lumetra::player::PlayerUnit unit;
    lumetra::player::TMainMedi engine{device, drive, host, clock, collator, unit};

    explicit Catalogue(const fs::path& root) {
        engine.ApplyDefaults();
        drive.InsertDataDisc(root);
    }
    std::size_t Build() {
        engine.LoadTracks();
        return engine.FileList.size();
    }
    // What taking the disc out does to the list, which the player does long before the next scan.
    void Release() {
        engine.FileList = {};
        host.ClearTrackList();
    }
};

// `find <root> -type f` with its output thrown away; the number of files it would have printed is
// not known here, only that it succeeded.
void RunFind(const fs::path& root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string rootText = root.string();
    char* argv[] = {const_cast<char*>("find"), const_cast<char*>(rootText.c_str()),
                    const_cast<char*>("-type"), const_cast<char*>("f"), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start find");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("find failed");
    }
}

void RegisterCatalogue(const Disc& disc) {
    benchmark::RegisterBenchmark(("catalogue_" + disc.name + "/ours").c_str(),
                                 [disc](benchmark::State& state) {
                                     Catalogue catalogue(disc.root);
                                     std::size_t listed = 0;
                                     for (auto _ : state) {
                                         state.PauseTiming();
                                         catalogue.Release();
                                         state.ResumeTiming();
                                         listed = catalogue.Build();
                                     }
                                     state.counters["listed"] = static_cast<double>(listed);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(false);
    benchmark::RegisterBenchmark(("catalogue_" + disc.name + "/reference").c_str(),
                                 [disc](benchmark::State& state) {
                                     for (auto _ : state) RunFind(disc.root);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(false);
}

// ---- Ratios
// --------------------------------------------------------------------------------------

// Keeps the best (shortest) time per iteration of every benchmark as it is reported.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred)
                continue;
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto [entry, added] = best_.emplace(run.run_name.function_name, seconds);
            if (!added)
                entry->second = std::min(entry->second, seconds);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const std::map<std::string, double>& Best() const { return best_; }

  private:
    std::map<std::string, double> best_;
};

void PrintRatios(const std::map<std::string, double>& best) {
    constexpr std::string_view kOurs = "/ours";
    for (const auto& [name, seconds] : best) {
        if (!name.ends_with(kOurs))
            continue;
        const std::string pair = name.substr(0, name.size() - kOurs.size());
        const auto reference = best.find(pair + "/reference");
        if (reference == best.end() || reference->second <= 0)
            continue;
        std::printf("%s: ours %.1f ms, reference %.1f ms\n", pair.c_str(), seconds * 1e3,
                    reference->second * 1e3);
        std::printf("ratio %s %.3f\n", pair.c_str(), seconds / reference->second);
    }
}

void PrintGrowth(const std::map<std::string, double>& best, const std::vector<Disc>& discs) {
    for (std::size_t i = 1; i < discs.size(); ++i) {
        const auto time = [&](const Disc& disc, const char* side) {
            return best.at("catalogue_" + disc.name + "/" + side);
        };
        const double files = static_cast<double>(discs[i].files) / discs[i - 1].files;
        std::printf("growth catalogue %s -> %s: %.0fx the files, ours %.2fx the time, find %.2fx\n",
                    discs[i - 1].name.c_str(), discs[i].name.c_str(), files,
                    time(discs[i], "ours") / time(discs[i - 1], "ours"),
                    time(discs[i], "reference") / time(discs[i - 1], "reference"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        ScratchFolder scratch;
        std::vector<Disc> discs{{"10k", 10'000, scratch.path() / "10k"},
                                {"100k", 100'000, scratch.path() / "100k"}};
        for (const Disc& disc : discs) {
            MakeDisc(disc.root, disc.files / 10);
            // Warm: both sides see the same cached tree.
            Catalogue(disc.root).Build();
            RunFind(disc.root);
            RegisterCatalogue(disc);
        }
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::cout << std::endl;
        PrintRatios(reporter.Best());
        if (reporter.Best().size() >= 4)
            PrintGrowth(reporter.Best(), discs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumetra-bench: %s\n", error.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
