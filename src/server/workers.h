// The threads that serve requests.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dbsheet::server {

// A fixed set of workers for httplib's connections. Work goes to the worker
// that became idle last, so a light load keeps running on the same few
// threads (their caches and heap arenas warm) however many there are; work
// that finds every worker busy waits in arrival order.
class Workers : public httplib::TaskQueue {
 public:
  explicit Workers(size_t count);
  ~Workers() override;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void enqueue(std::function<void()> job) override;
  // Runs what is queued, then ends every worker and waits for them.
  void shutdown() override;

  // Workers waiting for work.
  size_t idle() const;

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> job;  // handed over by enqueue while idle
  };
  void run(Worker& self);

  mutable std::mutex mu_;
  std::vector<Worker*> idle_;                // the most recently idle last
  std::deque<std::function<void()>> queue_;  // while no worker is idle
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace dbsheet::server
