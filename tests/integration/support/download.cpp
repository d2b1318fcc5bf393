/*
 * Fetches one chunked answer over a raw TCP socket, on a detached thread that can be held between
 * reads. The reader and the object share a State, whose mutex and condition variable carry every
 * handover: the reader announces the pause and the end, the test's side the resumption. Raw bytes
 * pile up undecoded until finish() sees the end and parses them.
 */
#include "support/download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testing_support {

struct Download::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string raw;
  bool paused = false;
  bool resumed = false;
  bool ended = false;
  int sock = -1;
};

namespace {

// The status and the body of a chunked answer, and whether its last chunk
// came.
Download::Outcome decode(const std::string& raw) {
  Download::Outcome out;
  out.ended = true;
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) out.status = std::atoi(raw.c_str() + 9);
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  for (;;) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const size_t size = std::strtoul(raw.substr(at, eol - at).c_str(), nullptr, 16);
    if (size == 0) {
      out.complete = true;
      return out;
    }
    // The connection ended inside this chunk: keep what came and leave `complete` false.
    if (eol + 2 + size > raw.size()) {
      out.body.append(raw, eol + 2);
      return out;
    }
    out.body.append(raw, eol + 2, size);
    // Skips the data and its CRLF: with "5\r\nhello\r\n0", eol is 1 and the next size line starts
    // at 1+2+5+2 = 10.
    at = eol + 2 + size + 2;
  }
}

}  // namespace

Download::Download(int port, const std::string& target, size_t pauseAfter)
    : s_(std::make_shared<State>()) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive window, so that what the client does not read backs up
  // in the server soon.
  int window = 64 * 1024;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    s_->ended = true;
    return;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  s_->sock = sock;
  // The thread holds its own reference to the state, so it may outlive the Download.
  std::thread([s = s_, sock, pauseAfter] {
    char buf[16 * 1024];
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        // Checked only between reads, so up to one buffer less a byte may come beyond
        // `pauseAfter`. `resumed` is never cleared, so there is one pause at most.
        if (s->raw.size() >= pauseAfter && !s->resumed) {
          s->paused = true;
          s->changed.notify_all();
          s->changed.wait(lock, [&] { return s->resumed; });
        }
      }
      const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard lock(s->mu);
      s->raw.append(buf, static_cast<size_t>(n));
    }
    // Closing and setting `ended` under one lock keeps close() from shutting down a descriptor
    // number already released.
    std::lock_guard lock(s->mu);
    ::close(sock);
    s->ended = true;
    s->changed.notify_all();
  }).detach();
}

Download::~Download() { resume(); }

bool Download::awaitPaused(std::chrono::milliseconds bound) {
  std::unique_lock lock(s_->mu);
  return s_->changed.wait_for(lock, bound, [&] { return s_->paused; });
}

void Download::resume() {
  std::lock_guard lock(s_->mu);
  s_->resumed = true;
  s_->changed.notify_all();
}

void Download::close() {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->ended) ::shutdown(s_->sock, SHUT_RDWR);
  }
  // A paused reader waits on the condition variable, not in recv, so the shutdown alone would not
  // wake it.
  resume();
}

Download::Outcome Download::finish(std::chrono::milliseconds bound) {
  resume();
  std::unique_lock lock(s_->mu);
  // On timeout the default Outcome has `ended` false and drops the bytes received so far.
  if (!s_->changed.wait_for(lock, bound, [&] { return s_->ended; })) return {};
  return decode(s_->raw);
}

}  // namespace testing_support
