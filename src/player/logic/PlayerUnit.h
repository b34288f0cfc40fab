#pragma once
// The values of the player's main unit that the engine reads and writes. The main window owns
// them and hands them to the engine by reference.

#include <filesystem>
#include <string>

#include "common/Manifest.h"
#include "common/Text.h"

namespace lumetra::player {

struct PlayerUnit {
    // Folder of the running player executable, and the spoken prompts' folder beside it.
    std::filesystem::path ProgramDir;
    std::filesystem::path SoundsDir;

    // The installation (InstallDir); empty: none is looked at.
    std::filesystem::path InstallDir;
    // The maker's public key that a distribution on a disc must be signed with (the programs
    // give BuiltInPublicKey; tests their own). All zeros: no distribution counts.
    PublicKey DistributionKey{};

    // The manifest digest of the distribution whose last update failed (the updater notes it in
    // the settings store); empty: none. That distribution is not handed over to again.
    std::string FailedDistribution;

    // Types exempt from the lower size limit.
    TArString MidiTypes{"Mid", "Midi", "rmi"};

    // The "WasLoad" announcement is still due: set when the window starts, cleared by the first
    // prompt and by the first disc taken in.
    bool WasLoadDue = false;

    // "BeginUpDate" when an upgrade was asked for with the key, empty when it was armed by a disc
    // scan; also the name of the prompt announced before the updater starts.
    std::string UpgradeRequest;
};

}  // namespace lumetra::player
