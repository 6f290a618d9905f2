// A thread of its own that takes a queue in batches: it waits for items, takes everything
// queued at once and hands it to its work outside the queue's lock, so that whoever queues
// never waits for the work (a commit, a write and its sync), and what comes meanwhile is the
// next batch. Stopping lets it finish what is queued first.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace station {

template <class Item>
class QueueThread {
public:
    using Work = std::function<void(std::vector<Item> &batch)>;

    QueueThread() = default;
    ~QueueThread() { stop(); }
    QueueThread(const QueueThread &) = delete;
    QueueThread &operator=(const QueueThread &) = delete;

    // Starts the thread, which calls `work` with each batch, in the order queued.
    void start(Work work) {
        work_ = std::move(work);
        thread_ = std::thread([this] { loop(); });
    }
    bool started() const { return thread_.joinable(); }

    // From any thread.
    void push(Item item) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(item));
        cv_.notify_all();
    }

    // Returns once every item queued before is worked off and the thread has ended.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return;  // stopped, and everything worked off
            std::vector<Item> batch;
            batch.swap(queue_);
            lock.unlock();
            work_(batch);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> queue_;
    bool stop_ = false;
    Work work_;
    std::thread thread_;
};

}  // namespace station
