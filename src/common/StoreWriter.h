#pragma once
// Writes to the settings store off the window thread. A program hands a write over and goes on at
// once; the writer's own thread carries the writes out one after the other, in the order they
// came, and tries one that fails (the store held by another program, say) again and again until
// it goes through: a write may be late, never lost while the program runs, and never makes the
// window wait for a lock. A write handed over under the name of one still waiting takes its place:
// only the newest of a kind is worth writing.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lumetra {

namespace platform {
class Registry;
}

class StoreWriter {
  public:
    // Carries one write out: true once written; false, or a platform::RegistryError, when it must
    // be tried again.
    using Write = std::function<bool(platform::Registry& registry)>;

    // `registry` is used by the writer's thread alone from now on (a registry belongs to one
    // thread) and must outlive this object. A failed write is tried again after `retry`.
    explicit StoreWriter(platform::Registry& registry,
                         std::chrono::milliseconds retry = std::chrono::milliseconds(250));
    // Stops the thread once the write under way has ended; writes still waiting are given up,
    // each traced. Flush first to wait for them.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Hands `write` over and returns at once (the writer's thread holds the hand-over only for
    // moments, never during a write).
    void Hand(const std::string& name, Write write);

    // Waits until every write handed over before has been carried out, or `bound` has passed.
    // True when nothing is left to write.
    bool Flush(std::chrono::milliseconds bound);

  private:
    struct Job {
        std::string name;
        Write write;
        bool failedBefore = false;
    };

    void Run();
    // True once `job` is written; traces its first failure and a late success.
    bool Carry(Job& job);

    platform::Registry& registry_;
    const std::chrono::milliseconds retry_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> waiting_;
    bool writing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace lumetra
