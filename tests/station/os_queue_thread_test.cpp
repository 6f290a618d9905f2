#include "station/os/queue_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace station {
namespace {

// What is queued while a batch is worked on waits for the next batch, in order; stopping works
// off everything queued before it returns.
TEST(QueueThread, TakesWhatWaitsAsOneBatchInOrderAndFinishesItAtTheStop) {
    std::mutex mutex;
    std::condition_variable cv;
    bool first_taken = false, go_on = false;
    std::vector<std::vector<int>> batches;
    QueueThread<int> queue;
    queue.start([&](std::vector<int> &batch) {
        std::unique_lock<std::mutex> lock(mutex);
        batches.push_back(batch);
        first_taken = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });  // the first batch holds the thread up
    });
    queue.push(1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return first_taken; });
    }
    for (int i = 2; i <= 5; ++i)
        queue.push(i);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go_on = true;
    }
    cv.notify_all();
    queue.stop();
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1}, {2, 3, 4, 5}}));
    EXPECT_FALSE(queue.started());
}

TEST(QueueThread, StopsWithNothingQueuedAndWhenNeverStarted) {
    QueueThread<int> never;
    never.stop();
    int calls = 0;
    {
        QueueThread<int> idle;
        idle.start([&](std::vector<int> &) { ++calls; });
    }  // the holder's end stops it
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace station
