#pragma once
// Checking the distributions found on a disc. A check reads a manifest, checks its signature and
// hashes every file it lists: seconds for a large distribution, and a disc may hold thousands of
// candidates. The window thread must keep carrying out keys and desktop requests meanwhile, so
// the player checks on a thread of its own and picks the verdicts up on a control tick.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Manifest.h"

namespace lumetra::player {

// The most distributions looked at on one disc; the scan skips further ones (traced).
inline constexpr std::size_t kMaxDistributionsPerDisc = 16;

// What became of one distribution found on a disc.
struct DistributionVerdict {
    std::string root;
    // The verified manifest; null: no distribution, or a copy of one verified already.
    std::optional<Manifest> manifest;
    std::string reason;  // why there is none
};

// Checks the distributions at `roots`, in their order, against `key`, and gives one verdict per
// root in that order. The cheap facts come first: a manifest that is not signed by `key` costs
// no hashing, and a manifest verified already below another root is not verified again (its
// copies are weighed as the first one was: they cannot be any newer). Never throws.
std::vector<DistributionVerdict> CheckDistributions(const std::vector<std::string>& roots,
                                                    const PublicKey& key);

class DistributionChecks {
  public:
    virtual ~DistributionChecks() = default;
    // Starts checking `roots` against `key` (CheckDistributions), dropping any batch under way.
    virtual void Start(std::vector<std::string> roots, const PublicKey& key) = 0;
    // The verdicts of the batch started last, once all of it is done, then the batch is over;
    // nullopt while it runs or when none was started. Never waits.
    virtual std::optional<std::vector<DistributionVerdict>> TakeVerdicts() = 0;
    // Drops the batch under way: its verdicts are never given.
    virtual void Drop() = 0;
};

// Checks at Start, on the calling thread: the verdicts are there at once.
class ImmediateDistributionChecks final : public DistributionChecks {
  public:
    void Start(std::vector<std::string> roots, const PublicKey& key) override;
    std::optional<std::vector<DistributionVerdict>> TakeVerdicts() override;
    void Drop() override { verdicts_.reset(); }

  private:
    std::optional<std::vector<DistributionVerdict>> verdicts_;
};

// Checks on a thread of its own. A batch dropped (or the object destroyed) while its thread still
// hashes is let go: the thread finishes by itself and its verdicts are thrown away, so that
// nobody waits for it.
class BackgroundDistributionChecks final : public DistributionChecks {
  public:
    BackgroundDistributionChecks() = default;
    ~BackgroundDistributionChecks() override;
    BackgroundDistributionChecks(const BackgroundDistributionChecks&) = delete;
    BackgroundDistributionChecks& operator=(const BackgroundDistributionChecks&) = delete;

    void Start(std::vector<std::string> roots, const PublicKey& key) override;
    std::optional<std::vector<DistributionVerdict>> TakeVerdicts() override;
    void Drop() override;

  private:
    struct Batch;
    std::shared_ptr<Batch> batch_;
};

}  // namespace lumetra::player
