// The server's connections are read by HttpServer::process_and_close_socket,
// which takes the place of httplib's own: the same keep-alive loop around
// httplib's process_request (a request at a time, at most
// keep_alive_max_count of them, waiting keep_alive_timeout for the next),
// with a stream of its own (poll and recv, a read buffer kept for the
// connection's life) that knows when the request in hand must have been
// read.

#include "server/connections.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "common/log.h"
#include "server/access.h"

namespace dbsheet::server {

namespace {

using Clock = std::chrono::steady_clock;

// What the body's length earns is counted up to the request limit: past it
// httplib reads the body only to throw it away (and a chunked body is made
// to look that long, intake.cpp).
constexpr uint64_t kLongestBody = 8 << 20;

class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, std::chrono::microseconds readTimeout,
                 std::chrono::microseconds writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return buffered() || waitFor(POLLIN, readWait()); }
  // A read of the request in hand found its time up.
  bool cut() const { return cut_; }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!waitFor(POLLIN, readWait())) {
        cut_ = cut_ || Clock::now() >= deadline_;
        return -1;
      }
      off_ = len_ = 0;
      if (size >= buffer_.size()) return receive(ptr, size);
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buffer_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      name(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      name(addr, len, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits up to `idle` for the next request's first byte, as long as
  // `serving` says so; false when none came.
  template <typename F>
  bool awaitRequest(std::chrono::seconds idle, F serving) {
    if (buffered()) return true;
    const auto until = Clock::now() + idle;
    while (serving()) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // In slices, so that a server that stops is noticed.
      if (waitFor(POLLIN, std::min<Clock::duration>(left, std::chrono::milliseconds(100)))) {
        return true;
      }
    }
    return false;
  }
  void beginRequest() { deadline_ = Clock::now() + kHeadTime; }
  void allowBody(uint64_t length) {
    const auto seconds = std::chrono::seconds(std::min(length, kLongestBody) / kBodyRate);
    deadline_ = std::max(deadline_, Clock::now() + kHeadTime + seconds);
  }
  void endRequest() { deadline_ = Clock::time_point::max(); }

  static void name(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(),
                    serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host.data();
      port = std::atoi(serv.data());
    }
  }

 private:
  bool buffered() const { return off_ < len_; }
  // The read timeout, or less when the request's time runs out sooner.
  std::chrono::microseconds readWait() const {
    if (deadline_ == Clock::time_point::max()) return readTimeout_;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    return std::max(std::chrono::microseconds::zero(), std::min(left, readTimeout_));
  }
  bool waitFor(short events, Clock::duration wait) const {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (ms <= 0) return false;
    pollfd p{sock_, events, 0};
    for (;;) {
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }
  ssize_t receive(char* to, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, to, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  socket_t sock_;
  std::chrono::microseconds readTimeout_, writeTimeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool cut_ = false;
  std::array<char, 4096> buffer_{};
  size_t off_ = 0, len_ = 0;
};

thread_local DeadlineStream* reading = nullptr;

// Connections open per client.
struct Clients {
  std::mutex mu;
  std::map<std::string, size_t> open;
};
Clients& clients() {
  static Clients* c = new Clients;  // connections may end after static destruction began
  return *c;
}

// Refusals are logged at most every 10 s, with how many there were.
std::atomic<int64_t> lastRefusalLog{0};
std::atomic<uint64_t> refusedSinceLog{0};

void noteRefusal(const std::string& key, size_t bound) {
  ++refusedSinceLog;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = lastRefusalLog.load();
  if (now - last < 10 || !lastRefusalLog.compare_exchange_strong(last, now)) return;
  logWarn(
      "refused {} connections in the last seconds, the latest from {}: it holds {} at once "
      "(DBSHEET_CONNECTIONS_PER_CLIENT)",
      refusedSinceLog.exchange(0), key, bound);
}

// The client a connection counts against: an IPv4 address, or an IPv6
// one's /64, which one machine usually has whole.
std::string clientKey(const std::string& ip) {
  std::string plain = ip;
  if (plain.rfind("::ffff:", 0) == 0 && plain.find('.') != std::string::npos) plain.erase(0, 7);
  if (plain.find(':') == std::string::npos) return plain;
  in6_addr a{};
  std::string bare = plain.substr(0, plain.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &a) != 1) return plain;
  std::memset(a.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

// Counts the connection while it lives; a client at its bound is refused.
class Admission {
 public:
  Admission(const std::string& ip, size_t bound) : key_(clientKey(ip)) {
    if (bound == 0 || access::trustedProxy(ip)) return;
    auto& c = clients();
    std::lock_guard lock(c.mu);
    size_t& n = c.open[key_];
    if (n >= bound) {
      if (n == 0) c.open.erase(key_);
      admitted_ = false;
      return;
    }
    ++n;
    counted_ = true;
  }
  ~Admission() {
    if (!counted_) return;
    auto& c = clients();
    std::lock_guard lock(c.mu);
    auto it = c.open.find(key_);
    if (it != c.open.end() && --it->second == 0) c.open.erase(it);
  }
  bool admitted() const { return admitted_; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  bool admitted_ = true;
  bool counted_ = false;
};

}  // namespace

std::expected<size_t, std::string> readConnectionsPerClient() {
  const char* v = std::getenv("DBSHEET_CONNECTIONS_PER_CLIENT");
  if (!v || !*v) return 64;
  std::string_view text(v);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > 100000) {
    return std::unexpected(std::string("DBSHEET_CONNECTIONS_PER_CLIENT must be a whole number "
                                       "from 0 (no bound) to 100000, not \"") +
                           loggable(text, 64) + "\"");
  }
  return n;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  DeadlineStream strm(
      sock, std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  std::string ip;
  int port = 0;
  strm.get_remote_ip_and_port(ip, port);
  Admission admission(ip, perClient_);
  bool ret = false;
  if (!admission.admitted()) {
    noteRefusal(admission.key(), perClient_);
  } else {
    reading = &strm;
    size_t count = keep_alive_max_count_;
    auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
    while (serving() && count > 0 &&
           strm.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_), serving)) {
      strm.beginRequest();
      bool closed = false;
      ret = process_request(strm, /*close_connection=*/count == 1, closed, nullptr);
      strm.endRequest();
      // httplib answers a request it could not read whole (400) and would
      // read on: what the client sent since is no request to wait for.
      if (!ret || closed || strm.cut()) break;
      --count;
    }
    reading = nullptr;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

void expectBody(uint64_t length) {
  if (reading) reading->allowBody(length);
}

void requestRead() {
  if (reading) reading->endRequest();
}

size_t openConnections(const std::string& key) {
  auto& c = clients();
  std::lock_guard lock(c.mu);
  auto it = c.open.find(key);
  return it == c.open.end() ? 0 : it->second;
}

}  // namespace dbsheet::server
