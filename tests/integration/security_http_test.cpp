// What every answer and every connection is held to, whatever the route:
// the Host it must name, the headers it carries, how long a client may take
// to send a request and how many connections it may hold, and the log
// lines a request can cause. Through raw sockets, so that nothing is sent
// but what a case says.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

using testing_support::Server;

namespace {

Server& server() {
  static Server s({"--create-example-tables"}, {{"DBSHEET_HOSTS", "sheets.example.com"},
                                                {"DBSHEET_CONNECTIONS_PER_CLIENT", "4"}});
  return s;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A connection to the server; closed with the object.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server().port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything the server sends until it closes, or `wait` passes.
  std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

std::string ask(const std::string& target, const std::string& host) {
  Socket s;
  s.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  return s.receive();
}

// DNS rebinding: a page of another site whose name was made to resolve to
// this machine sends its own name.
TEST(Http, OnlyThisServersNamesAreAnswered) {
  struct Case {
    const char* host;
    bool answered;
  };
  const std::array cases = {
      Case{"127.0.0.1", true},
      Case{"localhost:8080", true},
      Case{"sheets.example.com", true},
      Case{"rebind.evil.example", false},
      Case{"sheets.example.com.evil.example", false},
  };
  for (const auto& c : cases) {
    const std::string got = ask("/", c.host);
    EXPECT_EQ(got.starts_with("HTTP/1.1 421"), !c.answered) << c.host << ": " << got;
  }
  // The static files too: a rebinding page may read nothing.
  EXPECT_TRUE(ask("/static/index.js", "rebind.evil.example").starts_with("HTTP/1.1 421"));
}

TEST(Http, EveryAnswerForbidsFramingAndSniffing) {
  for (const char* target : {"/", "/static/index.js", "/nowhere?sheet_id=abc", "/healthz"}) {
    const std::string got = ask(target, "127.0.0.1");
    for (const char* header : {"\r\nX-Frame-Options: DENY\r\n",
                               "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n",
                               "\r\nX-Content-Type-Options: nosniff\r\n"}) {
      EXPECT_TRUE(contains(got, header)) << target << " lacks " << header << got;
    }
  }
}

// What a request sends never begins a log line of its own, nor writes a
// control character to the terminal that shows the log.
TEST(Http, RequestTextCannotForgeLogLines) {
  const std::string sheet = std::to_string(server().createSheet("test.orders"));
  // A version the page never sent is logged with the refusal.
  server().post("/add-row", {{"sheet_id", sheet}, {"version", "1\n2027/01/01 00:00:00 FORGED"}});
  ask("/x%1b[2JFORGED", "rebind.evil.example");
  const std::string log = server().log();
  EXPECT_TRUE(contains(log, "1\\n2027/01/01 00:00:00 FORGED")) << log;
  EXPECT_FALSE(contains(log, "\n2027/01/01 00:00:00 FORGED")) << log;
  EXPECT_TRUE(contains(log, "/x\\x1b[2JFORGED")) << log;
  EXPECT_FALSE(contains(log, "\x1b")) << log;
}

// Slowloris: a header line every second would once hold a worker for ever.
TEST(Http, ARequestHeadThatTricklesIsCut) {
  Socket slow;
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    slow.receive(std::chrono::seconds(1));
    cut = slow.closed() || !slow.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_LT(took, std::chrono::seconds(20));
  // Meanwhile and after, others are served.
  EXPECT_TRUE(ask("/healthz", "127.0.0.1").starts_with("HTTP/1.1 200"));
}

TEST(Http, OneClientHoldsABoundedNumberOfConnections) {
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Socket>());
    // Sent, so that the connection is taken up before the next.
    ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(held.back()->receive(std::chrono::milliseconds(500)).starts_with("HTTP/1.1 200"));
  }
  Socket extra;
  extra.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(extra.receive(std::chrono::seconds(2)), "");
  EXPECT_TRUE(extra.closed());
  // One given back makes room.
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ask("/healthz", "127.0.0.1").starts_with("HTTP/1.1 200"));
}

}  // namespace
