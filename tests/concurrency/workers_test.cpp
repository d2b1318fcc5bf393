// The request workers: every job runs, jobs that find every worker busy
// wait in arrival order, a light load stays on the same thread, and
// shutdown runs what is queued before the workers end.

#include "server/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace dbsheet::server {
namespace {

using namespace std::chrono_literals;

TEST(Workers, BusyWorkersQueueJobsInArrivalOrder) {
  Workers workers(2);
  std::latch started(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {
    workers.enqueue([&, released] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();  // both workers are busy now

  std::mutex mu;
  std::vector<int> order;
  std::latch done(5);
  for (int i = 0; i < 5; ++i) {
    workers.enqueue([&, i] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      done.count_down();
    });
  }
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  done.wait();
  // Two workers take from the queue in its order; each records as it starts.
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(std::find(order.begin(), order.end(), i), order.end());
  }
  EXPECT_LE(std::find(order.begin(), order.end(), 0) - order.begin(), 1);
}

TEST(Workers, OneJobAtATimeStaysOnOneThread) {
  Workers workers(16);
  auto allIdle = [&] {
    while (workers.idle() < 16) std::this_thread::sleep_for(1ms);
  };
  std::set<std::thread::id> threads;
  allIdle();
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    workers.enqueue([&] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
    allIdle();  // the job has returned
  }
  // Handed to the worker idle last, not round the pool (which would be 16).
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Workers, ShutdownRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Workers workers(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    workers.enqueue([released] { released.wait(); });
    for (int i = 0; i < 10; ++i) workers.enqueue([&] { ++ran; });
    std::thread letGo([&] {
      std::this_thread::sleep_for(20ms);
      release.set_value();
    });
    workers.shutdown();
    letGo.join();
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace dbsheet::server
