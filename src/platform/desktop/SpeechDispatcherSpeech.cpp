// Speech through speech-dispatcher (libspeechd). libspeechd's calls block on the service's
// socket, and starting the service can take a while: they all run on the worker thread below,
// and the GUI thread only hands texts over and reads the state.

#include <libspeechd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/desktop/Speech.h"
#include "platform/trace/Trace.h"

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What the GUI thread, the worker and libspeechd's event thread share.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::string> request;  // the text still to be given to the service
    std::uint64_t asked = 0;             // Says so far; the last one is what State reports on
    SpeechState state = SpeechState::Silent;
    // While the last text is still on its way: since when (for the answer bound).
    std::optional<Clock::time_point> onItsWay;
    std::size_t speaking = 0;     // the service's id of the last text given to it; 0: none
    std::set<std::size_t> ended;  // ids whose end came before their Say returned its id
    std::string tracedFailure;    // the failure traced last: each is traced once
    bool stop = false;
    bool workerDone = false;

    // Under the lock: the Say `which` has failed for `reason`.
    void Fail(std::uint64_t which, const std::string& reason) {
        if (which != asked || state != SpeechState::Speaking)
            return;
        state = SpeechState::Failed;
        onItsWay.reset();
        if (reason != tracedFailure) {
            tracedFailure = reason;
            Trace("speech", reason);
        }
    }
};

// libspeechd reports the ends of texts to the process, not to a connection.
std::mutex currentMutex;
std::weak_ptr<Shared> current;

void OnEnd(std::size_t id, std::size_t /*client*/, SPDNotificationType /*type*/) {
    std::shared_ptr<Shared> shared;
    {
        const std::lock_guard lock(currentMutex);
        shared = current.lock();
    }
    if (!shared)
        return;
    const std::lock_guard lock(shared->mutex);
    // The end of a text cut short by a newer one that is still on its way says nothing of that.
    if (id == shared->speaking && !shared->onItsWay) {
        if (shared->state == SpeechState::Speaking)
            shared->state = SpeechState::Silent;
    } else if (shared->ended.size() < 64) {
        shared->ended.insert(id);
    }
}

std::string TakeError(char* error) {
    std::string text = error != nullptr ? error : "no reason given";
    std::free(error);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class SpeechDispatcherSpeech final : public Speech {
  public:
    explicit SpeechDispatcherSpeech(int answerMilliseconds)
        : bound_(answerMilliseconds), shared_(std::make_shared<Shared>()) {
        {
            const std::lock_guard lock(currentMutex);
            current = shared_;
        }
        worker_ = std::thread([shared = shared_] { Work(*shared); });
    }

    ~SpeechDispatcherSpeech() override {
        std::unique_lock lock(shared_->mutex);
        shared_->stop = true;
        shared_->wake.notify_all();
        // A worker stuck on a service that does not answer is left to finish on its own: the
        // player's close does not wait for it beyond the bound.
        const bool done =
            shared_->wake.wait_for(lock, bound_, [this] { return shared_->workerDone; });
        lock.unlock();
        if (done) {
            worker_.join();
        } else {
            Trace("speech", "speech-dispatcher did not let go; closing without it");
            worker_.detach();
        }
    }

    void Say(const std::string& text) override {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->asked;
        shared_->request = text;
        shared_->state = SpeechState::Speaking;
        shared_->onItsWay = Clock::now();
        shared_->wake.notify_all();
    }

    SpeechState State() const override {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->state == SpeechState::Speaking && shared_->onItsWay &&
            Clock::now() - *shared_->onItsWay > bound_) {
            shared_->Fail(shared_->asked, "speech-dispatcher did not answer within " +
                                              std::to_string(bound_.count()) + " ms");
        }
        return shared_->state;
    }

  private:
    static void Work(Shared& shared);

    std::chrono::milliseconds bound_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

SPDConnection* Connect(std::string& failure) {
    char* error = nullptr;
    // The service's default address (SPEECHD_ADDRESS, else the user's socket); the library starts
    // the service when it is installed and nothing answers there.
    SPDConnection* connection =
        spd_open2("Lumetra", "player", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
    if (connection == nullptr) {
        failure = "cannot reach speech-dispatcher: " + TakeError(error);
        return nullptr;
    }
    std::free(error);
    connection->callback_end = &OnEnd;
    connection->callback_cancel = &OnEnd;
    if (spd_set_notification_on(connection, SPD_END) != 0 ||
        spd_set_notification_on(connection, SPD_CANCEL) != 0) {
        spd_close(connection);
        failure = "speech-dispatcher refuses to tell when it has spoken";
        return nullptr;
    }
    return connection;
}

void SpeechDispatcherSpeech::Work(Shared& shared) {
    SPDConnection* connection = nullptr;
    std::unique_lock lock(shared.mutex);
    while (true) {
        shared.wake.wait(lock, [&] { return shared.stop || shared.request.has_value(); });
        if (shared.stop)
            break;
        const std::string text = std::move(*shared.request);
        shared.request.reset();
        const std::uint64_t which = shared.asked;
        lock.unlock();

        std::string failure;
        int id = -1;
        // A connection the service has dropped (it was restarted) is opened afresh, once.
        for (int attempt = 0; attempt < 2 && id < 0; ++attempt) {
            if (connection == nullptr)
                connection = Connect(failure);
            if (connection == nullptr)
                break;
            spd_cancel(connection);
            id = spd_say(connection, SPD_MESSAGE, text.c_str());
            if (id < 0) {
                failure = "speech-dispatcher refused the text";
                spd_close(connection);
                connection = nullptr;
            }
        }

        lock.lock();
        if (id < 0) {
            shared.Fail(which, failure);
            continue;
        }
        if (which != shared.asked)
            continue;  // a newer text is waiting: it cuts this one short
        shared.tracedFailure.clear();
        shared.onItsWay.reset();
        shared.speaking = static_cast<std::size_t>(id);
        if (shared.ended.count(shared.speaking) != 0 && shared.state == SpeechState::Speaking)
            shared.state = SpeechState::Silent;
        shared.ended.clear();
    }
    lock.unlock();
    if (connection != nullptr)
        spd_close(connection);
    lock.lock();
    shared.workerDone = true;
    shared.wake.notify_all();
}

}  // namespace

std::unique_ptr<Speech> MakeSpeechDispatcherSpeech(int answerMilliseconds) {
    return std::make_unique<SpeechDispatcherSpeech>(answerMilliseconds);
}

}  // namespace lumetra::platform
