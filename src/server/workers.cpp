/*
 * Hands each job straight to a waiting worker, or to a shared queue that workers empty before they
 * wait. One mutex guards both paths, so no job is queued while idle_ has an entry; jobs themselves
 * run unlocked.
 */
#include "server/workers.h"

namespace dbsheet::server {

Workers::Workers(size_t count) {
  workers_.reserve(count);
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    threads_.emplace_back([this, w = workers_.back().get()] { run(*w); });
  }
}

Workers::~Workers() {
  if (!threads_.empty()) shutdown();
}

void Workers::enqueue(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (idle_.empty()) {
    queue_.push_back(std::move(job));
    return;
  }
  Worker* w = idle_.back();
  // Popped under the lock, so a second enqueue cannot pick this worker and overwrite its job
  // before it wakes.
  idle_.pop_back();
  w->job = std::move(job);
  lock.unlock();
  w->wake.notify_one();
}

void Workers::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    idle_.clear();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

size_t Workers::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Workers::run(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> job;
    if (self.job) {
      job = std::move(self.job);
      self.job = nullptr;
    } else if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      // Checked last, so jobs handed over or queued before the stop still run.
      return;
    } else {
      idle_.push_back(&self);
      // A spurious wake stays in this wait; looping would put the worker in idle_ twice.
      self.wake.wait(lock, [&] { return self.job || stopping_; });
      continue;
    }
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the worker is idle again
    lock.lock();
  }
}

}  // namespace dbsheet::server
