#include "player/keys/KeyControl.h"

#include <exception>
#include <string>

#include "platform/trace/Trace.h"
#include "player/keys/KeyDispatch.h"
#include "player/logic/MainMedi.h"
#include "player/logic/NowPlaying.h"

namespace lumetra::player::keys {

namespace {

bool IsPlaying(const TMainMedi& engine) {
    return engine.Player.Mode() == platform::MediaMode::Playing;
}

}  // namespace

KeyControl::KeyControl(ControlCycle& cycle, const std::unique_ptr<TMainMedi>& engine,
                       CommandContext context)
    : cycle_(cycle), engine_(engine), context_(context) {
    cycle_.SetKeyboardStep([this](TMainMedi& running) { Step(running); });
}

void KeyControl::SetReader(std::unique_ptr<platform::KeyboardReader> reader) {
    // The reader traces which kind it is.
    reader_ = std::move(reader);
}

void KeyControl::SetBackground(bool background) {
    if (reader_ && !released_)
        reader_->SetBackground(background);
}

void KeyControl::Step(TMainMedi& engine) {
    // Before the keys: a track that started since the last tick is named before a key moves on.
    if (context_.announcer != nullptr)
        context_.announcer->Poll(engine);
    if (reader_ && !released_)
        states_.Update(reader_->TakeEvents());
    const bool playing = IsPlaying(engine);
    const int digit = GetDigButton(states_, &engine);
    const auto chosen = ChooseCommand(states_, engine, digit);
    if (!chosen)
        return;
    if (chosen->consumes)
        states_.Consume(*chosen->consumes);
    Run(chosen->command, engine, playing, digit);
}

void KeyControl::Request(KeyCommand command, int digit, PlayingTest playing) {
    cycle_.WhenIdle([this, command, digit, playing] { RunRequested(command, digit, playing); });
}

void KeyControl::RunRequested(KeyCommand command, int digit, PlayingTest playing) {
    const std::string name(CommandName(command));
    TMainMedi* engine = engine_.get();
    if (released_ || poweringOff_ || engine == nullptr) {
        platform::Trace("ignored", name + ": the player is closing");
        return;
    }
    if (!CanCarryOut(command, *engine, digit)) {
        platform::Trace("ignored", name + ": not now");
        return;
    }
    ControlCycle::EngineCall call(cycle_);
    try {
        Run(command, *engine, playing != nullptr ? playing(*engine) : IsPlaying(*engine), digit);
    } catch (const std::exception& error) {
        platform::Trace("error", name + ": " + error.what());
    }
}

void KeyControl::Run(KeyCommand command, TMainMedi& engine, bool playing, int digit) {
    // The power-off closes the player: nothing asked for after it may run.
    if (command == KeyCommand::PowerOff)
        poweringOff_ = true;
    CarryOut(command, engine, context_, playing, digit);
}

void KeyControl::Release() {
    released_ = true;
    if (reader_)
        reader_->Release();
    states_.Clear();
}

}  // namespace lumetra::player::keys
