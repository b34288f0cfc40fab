#include "player/logic/DistributionChecks.h"

#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace lumetra::player {

std::vector<DistributionVerdict> CheckDistributions(const std::vector<std::string>& roots,
                                                    const PublicKey& key) {
    std::vector<DistributionVerdict> verdicts;
    std::set<std::string, std::less<>> verified;  // digests of manifests verified on this disc
    for (const std::string& root : roots) {
        DistributionVerdict verdict;
        verdict.root = root;
        try {
            const std::optional<Manifest> signedManifest =
                ReadSignedManifest(root, key, verdict.reason);
            if (signedManifest && verified.contains(signedManifest->Digest())) {
                verdict.reason = "a copy of a distribution checked already: " + root;
            } else if (signedManifest) {
                verdict.manifest = VerifyDistribution(root, key, verdict.reason);
                if (verdict.manifest)
                    verified.insert(verdict.manifest->Digest());
            }
        } catch (const std::exception& error) {
            verdict.manifest.reset();
            verdict.reason = error.what();
        }
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

// ---- On the calling thread ----

void ImmediateDistributionChecks::Start(std::vector<std::string> roots, const PublicKey& key) {
    verdicts_ = CheckDistributions(roots, key);
}

std::optional<std::vector<DistributionVerdict>> ImmediateDistributionChecks::TakeVerdicts() {
    return std::exchange(verdicts_, std::nullopt);
}

// ---- On a thread of its own ----

struct BackgroundDistributionChecks::Batch {
    std::mutex mutex;
    std::optional<std::vector<DistributionVerdict>> verdicts;
};

BackgroundDistributionChecks::~BackgroundDistributionChecks() = default;

void BackgroundDistributionChecks::Start(std::vector<std::string> roots, const PublicKey& key) {
    Drop();
    auto batch = std::make_shared<Batch>();
    batch_ = batch;
    try {
        // The thread owns its share of the batch and its inputs: nothing of ours is touched
        // after a drop.
        std::thread([batch, roots, key] {
            std::vector<DistributionVerdict> verdicts = CheckDistributions(roots, key);
            const std::lock_guard lock(batch->mutex);
            batch->verdicts = std::move(verdicts);
        }).detach();
    } catch (const std::exception& error) {
        // No thread to be had: the verdict is that nothing could be checked.
        std::vector<DistributionVerdict> none;
        for (std::string& root : roots) {
            DistributionVerdict verdict;
            verdict.root = std::move(root);
            verdict.reason = std::string("cannot check: ") + error.what();
            none.push_back(std::move(verdict));
        }
        batch->verdicts = std::move(none);
    }
}

std::optional<std::vector<DistributionVerdict>> BackgroundDistributionChecks::TakeVerdicts() {
    if (!batch_)
        return std::nullopt;
    std::optional<std::vector<DistributionVerdict>> verdicts;
    {
        const std::lock_guard lock(batch_->mutex);
        verdicts = std::exchange(batch_->verdicts, std::nullopt);
    }
    if (verdicts)
        batch_.reset();
    return verdicts;
}

void BackgroundDistributionChecks::Drop() {
    batch_.reset();
}

}  // namespace lumetra::player
