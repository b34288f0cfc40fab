#include "player/cycle/ControlCycle.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "common/Text.h"
#include "platform/trace/Trace.h"
#include "player/logic/MainMedi.h"

namespace lumetra::player {

bool MayTakeFocus(CycleWindow::FocusHolder holder, bool screenReaderRuns) {
    using FocusHolder = CycleWindow::FocusHolder;
    return holder == FocusHolder::Nobody ||
           (holder == FocusHolder::OtherProgram && !screenReaderRuns);
}

ControlCycle::ControlCycle(const std::unique_ptr<TMainMedi>& engine, PlayerUnit& unit,
                           CycleWindow& window)
    : engine_(engine),
      unit_(unit),
      window_(window),
      runUpdater_([](const std::filesystem::path&) { return false; }),
      keyboard_([](TMainMedi&) {}) {}

ControlCycle::EngineCall::EngineCall(ControlCycle& cycle) : cycle_(cycle) {
    ++cycle_.busy_;
}

ControlCycle::EngineCall::~EngineCall() {
    cycle_.Leave();
}

void ControlCycle::Tick() {
    if (busy_ > 0 || holds_ > 0)
        return;
    TMainMedi* engine = engine_.get();
    if (engine == nullptr)
        return;
    EngineCall call(*this);
    ticking_ = true;
    // One guard for every step, the hand-over included: the player never shows an error box.
    try {
        if (RunPendingUpgrade(*engine))
            return;
        engine->CheckDisc();
        // The disc's distributions are checked away from this thread; their verdicts may arm
        // the hand-over, carried out by the next tick.
        engine->TakeDistributionVerdicts();
        KeepInFront();
        keyboard_(*engine);
    } catch (const std::exception& error) {
        platform::Trace("error", std::string("control tick: ") + error.what());
    } catch (...) {
        platform::Trace("error", "control tick: unknown error");
    }
}

bool ControlCycle::RunPendingUpgrade(TMainMedi& engine) {
    if (!engine.UpgradePending)
        return false;
    const bool forced = EqualsIgnoreAsciiCase(unit_.UpgradeRequest, kForcedUpgradeRequest);
    engine.UpgradePending = false;
    if (runUpdater_(engine.UpdaterPath))
        return true;
    if (forced) {
        engine.PlayPrompt("CantUpDate", true);
    } else {
        // The plain system beep, whatever doBeep says.
        engine.Player.Beep();
    }
    return true;
}

void ControlCycle::KeepInFront() {
    if (!window_.AlwaysActive())
        return;
    if (window_.HoldsKeyboardFocus() && !window_.IsMinimised())
        return;
    if (MayTakeFocus(window_.FocusElsewhere(), window_.ScreenReaderRuns())) {
        window_.ShowMaximisedInFront();
    } else {
        window_.ShowMaximisedOnTop();
    }
}

void ControlCycle::WhenIdle(std::function<void()> action) {
    if (busy_ > 0) {
        deferred_.push_back(std::move(action));
    } else {
        action();
    }
}

void ControlCycle::Leave() {
    if (--busy_ > 0)
        return;
    ticking_ = false;
    // Engine work of an action that runs here: the loop below goes on with the queue, and the
    // observer is told once, when all is done.
    if (draining_)
        return;
    draining_ = true;
    // An action may close the window and free the engine (the cycle belongs to the window and
    // outlives its close). What an action hands over runs right after it, before the actions
    // that were waiting already, so that a request's commands come before a close asked later.
    while (!deferred_.empty() && busy_ == 0) {
        auto action = std::move(deferred_.front());
        deferred_.erase(deferred_.begin());
        std::vector<std::function<void()>> waiting = std::exchange(deferred_, {});
        action();
        deferred_.insert(deferred_.end(), std::make_move_iterator(waiting.begin()),
                         std::make_move_iterator(waiting.end()));
    }
    draining_ = false;
    if (busy_ == 0 && workEnded_)
        workEnded_();
}

}  // namespace lumetra::player
