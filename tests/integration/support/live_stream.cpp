/*
 * Reads a server's event stream on a detached thread and lets the test wait for what arrives. The
 * thread appends raw bytes to a shared State under its mutex and signals each change; the other
 * methods wait on that signal or read the text under the same lock.
 */
#include "support/live_stream.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

using namespace std::chrono_literals;

struct LiveStream::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string text;
  bool opened = false;
  bool ended = false;
};

LiveStream::LiveStream(Server& server, const std::string& sheet, const std::string& page)
    : LiveStream(server.port(), sheet, page) {}

LiveStream::LiveStream(int port, const std::string& sheet, const std::string& page)
    : s_(std::make_shared<State>()) {
  // The thread captures its own shared_ptr and not this, so State lives until the read ends even
  // if the LiveStream is gone.
  std::thread([s = s_, port, sheet, page] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    c.Get("/live?sheet_id=" + sheet + "&live_page=" + page, [s](const char* data, size_t n) {
      std::lock_guard lock(s->mu);
      s->text.append(data, n);
      s->opened = true;
      s->changed.notify_all();
      return true;
    });
    std::lock_guard lock(s->mu);
    // Set however the request finished, so a refused connection also wakes the constructor before
    // its 10 seconds are up.
    s->ended = true;
    s->changed.notify_all();
  }).detach();
  std::unique_lock lock(s_->mu);
  s_->changed.wait_for(lock, 10s, [&] { return s_->opened || s_->ended; });
}

std::vector<std::string> LiveStream::take() {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = s_->text.find("data: ", at)) != std::string::npos) {
    auto end = s_->text.find('\n', at);
    // Skips the 6 characters of "data: ", so the line "data: rows" yields "rows".
    out.push_back(s_->text.substr(at + 6, end - at - 6));
    at = end;
  }
  s_->text.clear();
  return out;
}

// Leaves the event in the text, so a second call returns true at once unless take() has emptied
// it.
bool LiveStream::awaitEvent(std::chrono::milliseconds bound) {
  std::unique_lock lock(s_->mu);
  return s_->changed.wait_for(lock, bound,
                              [&] { return s_->text.find("data: ") != std::string::npos; });
}

bool LiveStream::awaitEnd(std::chrono::milliseconds bound) {
  std::unique_lock lock(s_->mu);
  return s_->changed.wait_for(lock, bound, [&] { return s_->ended; });
}

bool LiveStream::opened() {
  std::lock_guard lock(s_->mu);
  return s_->opened;
}

}  // namespace testing_support
