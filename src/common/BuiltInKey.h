#pragma once
// The public half of the maker's signing key, built into the programs: a distribution on a disc
// counts only when its manifest carries a signature that this key checks.

#include "common/Manifest.h"

namespace lumetra {

const PublicKey& BuiltInPublicKey();

}  // namespace lumetra
