#pragma once
// The desktop's foreground for tests: the test says which program is active and whether a screen
// reader runs.

#include <string>

#include "platform/desktop/Foreground.h"

namespace lumetra::platform {

class FakeForeground final : public Foreground {
  public:
    std::string activeProgram;
    bool activeIsDialog = false;
    bool screenReader = false;

    std::string ActiveProgram() override { return activeProgram; }
    bool ActiveIsDialog() override { return activeIsDialog; }
    bool ScreenReaderRuns() override { return screenReader; }
};

}  // namespace lumetra::platform
