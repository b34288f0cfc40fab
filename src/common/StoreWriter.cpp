#include "common/StoreWriter.h"

#include <algorithm>
#include <utility>

#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"

namespace lumetra {

StoreWriter::StoreWriter(platform::Registry& registry, std::chrono::milliseconds retry)
    : registry_(registry), retry_(retry), thread_([this] { Run(); }) {}

StoreWriter::~StoreWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (const Job& job : waiting_)
        platform::Trace("error", "store " + job.name + " not written: the program ended first");
}

void StoreWriter::Hand(const std::string& name, Write write) {
    {
        std::lock_guard lock(mutex_);
        const auto same = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const Job& job) { return job.name == name; });
        if (same != waiting_.end()) {
            // Keeps its turn: a write retried over a long lock is not pushed back by newer ones.
            same->write = std::move(write);
        } else {
            waiting_.push_back(Job{name, std::move(write)});
        }
    }
    wake_.notify_all();
}

bool StoreWriter::Flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return waiting_.empty() && !writing_; });
}

bool StoreWriter::Carry(Job& job) {
    try {
        if (job.write(registry_)) {
            if (job.failedBefore)
                platform::Trace("store", job.name + " written late");
            return true;
        }
        if (!job.failedBefore)
            platform::Trace("store", job.name + " waits: not written yet");
    } catch (const std::exception& error) {
        if (!job.failedBefore)
            platform::Trace("store", job.name + " waits: " + error.what());
    }
    job.failedBefore = true;
    return false;
}

void StoreWriter::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
        if (stop_)
            return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        writing_ = true;
        lock.unlock();
        const bool written = Carry(job);
        lock.lock();
        writing_ = false;
        if (!written) {
            // Tried again first, unless a newer write of its kind came meanwhile.
            const bool replaced =
                std::any_of(waiting_.begin(), waiting_.end(),
                            [&](const Job& other) { return other.name == job.name; });
            if (!replaced)
                waiting_.push_front(std::move(job));
            wake_.wait_for(lock, retry_, [this] { return stop_; });
        }
        if (waiting_.empty())
            idle_.notify_all();
    }
}

}  // namespace lumetra
