#pragma once
// A speech double for tests of the logic: records each text, and speaks, finishes or fails as the
// test says.

#include <string>
#include <vector>

#include "platform/desktop/Speech.h"

namespace lumetra::platform {

class FakeSpeech final : public Speech {
  public:
    // ---- Script ----
    // Every Say from now on fails (the service is missing), or works again.
    void SetFailing(bool failing) { failing_ = failing; }
    // The text being spoken has been spoken to its end.
    void Finish() {
        if (state_ == SpeechState::Speaking)
            state_ = SpeechState::Silent;
    }

    // ---- What happened ----
    const std::vector<std::string>& Said() const { return said_; }

    void Say(const std::string& text) override {
        said_.push_back(text);
        state_ = failing_ ? SpeechState::Failed : SpeechState::Speaking;
    }
    SpeechState State() const override { return state_; }

  private:
    bool failing_ = false;
    SpeechState state_ = SpeechState::Silent;
    std::vector<std::string> said_;
};

}  // namespace lumetra::platform
