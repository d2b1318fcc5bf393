// The parts of access control that need no database: which addresses count
// as loopback or as a configured proxy, which settings start the server,
// the sign-in throttle's counting, whom a forwarded request came from, and
// which Host names this server.
#include "server/access.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace dbsheet::server::access {
namespace {

TEST(Access, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const std::array cases = {
      Case{"127.0.0.1", true},
      Case{"127.1.2.3", true},
      Case{"::1", true},
      Case{"[::1]", true},
      Case{"::ffff:127.0.0.1", true},
      Case{"localhost", true},
      Case{"0.0.0.0", false},
      Case{"::", false},
      Case{"10.0.0.1", false},
      Case{"128.0.0.1", false},
      Case{"::2", false},
      Case{"::ffff:10.0.0.1", false},
      Case{"localhost.evil", false},
      Case{"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackAddress(c.address), c.loopback) << c.address;
}

TEST(Access, ProxyRanges) {
  struct Case {
    const char* range;
    const char* address;  // as the socket reports the peer
    bool inside;
  };
  const std::array cases = {
      Case{"10.0.0.5", "10.0.0.5", true},
      Case{"10.0.0.5", "10.0.0.6", false},
      // A dual-stack socket reports IPv4 peers in their mapped form.
      Case{"10.0.0.5", "::ffff:10.0.0.5", true},
      Case{"10.0.0.0/8", "10.200.1.1", true},
      Case{"10.0.0.0/8", "11.0.0.1", false},
      Case{"192.168.1.0/25", "192.168.1.127", true},
      Case{"192.168.1.0/25", "192.168.1.128", false},
      Case{"0.0.0.0/0", "203.0.113.9", true},
      Case{"fd00::/8", "fd12:3456::1", true},
      Case{"fd00::/8", "fe80::1", false},
      Case{"::1", "::1", true},
      Case{"::1", "127.0.0.1", false},
      Case{"10.0.0.5", "not an address", false},
  };
  for (const auto& c : cases) {
    auto r = parseRange(c.range);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(inRange(*r, c.address), c.inside) << c.range << " " << c.address;
  }
  for (const char* bad : {"", "10.0.0.5/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x",
                          "host.example", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(parseRange(bad)) << bad;
  }
}

// Settings come from the environment: each case sets all of them.
TEST(Access, SettingsThatStartAndThatRefuse) {
  struct Case {
    const char* access;
    const char* listen;
    const char* header;
    const char* from;
    const char* error;  // fragment of the refusal; null: accepted
    const char* actAs = "";
    const char* hosts = "";
    const char* trusted = "";
  };
  const std::array cases = {
      Case{"", "", "", "", nullptr},
      Case{"local", "127.0.0.1", "", "", nullptr},
      Case{"", "::1", "", "", nullptr},
      Case{"", "0.0.0.0", "", "", "not a loopback address"},
      Case{"local", "::", "", "", "set DBSHEET_ACCESS=signin or DBSHEET_ACCESS=proxy"},
      Case{"", "192.0.2.7", "", "", "not a loopback address"},
      Case{"signin", "0.0.0.0", "", "", nullptr},
      Case{"proxy", "::", "X-User", "10.0.0.1, 10.1.0.0/16", nullptr},
      Case{"proxy", "", "", "10.0.0.1", "needs DBSHEET_PROXY_HEADER"},
      Case{"proxy", "", "X-User", "", "needs DBSHEET_PROXY_FROM"},
      Case{"proxy", "", "X-User", "10.0.0.1,nonsense", "\"nonsense\" is not an address"},
      Case{"open", "", "", "", "DBSHEET_ACCESS must be local, signin or proxy"},
      Case{"signin", "example.com", "", "", "DBSHEET_LISTEN must be an IP address"},
      Case{"signin", "", "", "", nullptr, "set-role"},
      Case{"signin", "", "", "", "DBSHEET_ACT_AS must be connect or set-role", "sudo"},
      Case{"", "", "", "", nullptr, "", "sheets.example.com, *"},
      Case{"", "", "", "", "is not a host name", "", "sheets.example.com:8080"},
      Case{"signin", "", "", "", nullptr, "", "", "10.0.0.0/8, ::1"},
      Case{"signin", "", "", "", "DBSHEET_TRUSTED_PROXIES: \"proxy\" is not", "", "", "proxy"},
  };
  for (const auto& c : cases) {
    setenv("DBSHEET_ACCESS", c.access, 1);
    setenv("DBSHEET_LISTEN", c.listen, 1);
    setenv("DBSHEET_PROXY_HEADER", c.header, 1);
    setenv("DBSHEET_PROXY_FROM", c.from, 1);
    setenv("DBSHEET_ACT_AS", c.actAs, 1);
    setenv("DBSHEET_HOSTS", c.hosts, 1);
    setenv("DBSHEET_TRUSTED_PROXIES", c.trusted, 1);
    auto s = readSettings();
    std::string what = std::string(c.access) + " " + c.listen + " " + c.header + " " + c.from;
    if (!c.error) {
      EXPECT_TRUE(s) << what << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << what;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << what << ": " << s.error();
    }
  }
}

TEST(Access, ThrottleDelaysOnlyTheClientThatFailed) {
  Throttle t;
  const auto start = Throttle::Clock::now();
  for (int i = 0; i < Throttle::kFreeFailures; ++i) {
    EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", start), 0) << i;
    t.failed("10.0.0.1", "alice", start);
  }
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", start), Throttle::kFirstDelay.count());
  // Another role from the same client, and the same role from another
  // client (alice herself), are not held up: a guesser cannot lock her out.
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "bob", start), 0);
  EXPECT_EQ(t.waitSeconds("10.0.0.2", "alice", start), 0);
  // A delay, not a lock: once it has passed the client may try again, and
  // each failure after doubles the next delay, up to the most.
  auto at = start + Throttle::kFirstDelay;
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", at), 0);
  t.failed("10.0.0.1", "alice", at);
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", at), 2 * Throttle::kFirstDelay.count());
  for (int i = 0; i < 10; ++i) t.failed("10.0.0.1", "alice", at);
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", at), Throttle::kMaxDelay.count());
  // Forgotten a window after the last failure.
  at += Throttle::kWindow;
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", at), 0);
  t.failed("10.0.0.1", "alice", at);
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", at), 0);

  // A success clears the pair's count.
  for (int i = 0; i < Throttle::kFreeFailures - 1; ++i) t.failed("10.0.0.3", "carol", start);
  t.succeeded("10.0.0.3", "carol");
  t.failed("10.0.0.3", "carol", start);
  EXPECT_EQ(t.waitSeconds("10.0.0.3", "carol", start), 0);
}

// One password tried on many roles: each role's count stays low, the
// client's does not.
TEST(Access, ThrottleCountsAClientOverAllRoles) {
  Throttle t;
  const auto start = Throttle::Clock::now();
  for (int i = 0; i < Throttle::kFreeFailuresPerClient; ++i) {
    const std::string role = "user" + std::to_string(i);
    EXPECT_EQ(t.waitSeconds("10.0.0.9", role, start), 0) << i;
    t.failed("10.0.0.9", role, start);
  }
  EXPECT_GT(t.waitSeconds("10.0.0.9", "someone-else", start), 0);
  EXPECT_EQ(t.waitSeconds("10.0.0.10", "someone-else", start), 0);
}

// Behind a reverse proxy every peer is the proxy: the client is what it
// forwards, and only a trusted proxy is believed.
TEST(Access, TheClientIsWhatTrustedProxiesForward) {
  const std::vector<Range> trusted = {*parseRange("10.0.0.0/24"), *parseRange("::1")};
  struct Case {
    const char* peer;
    std::vector<std::string> forwarded;  // X-Forwarded-For, left to right
    const char* client;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9", {}, "203.0.113.9"},
      // Anyone else's X-Forwarded-For is the client's own invention.
      {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"::ffff:203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},
      // A client that sends its own header: the proxy appends the peer it
      // saw, and that one counts.
      {"10.0.0.5", {"6.6.6.6", "198.51.100.1"}, "198.51.100.1"},
      // Two proxies of ours in a row.
      {"10.0.0.5", {"198.51.100.1", "10.0.0.7"}, "198.51.100.1"},
      {"::1", {"2001:db8::5"}, "2001:db8::5"},
      {"10.0.0.5", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"10.0.0.5", {"[2001:db8::5]:4711"}, "2001:db8::5"},
      // Nonsense stops the walk at the last address believed.
      {"10.0.0.5", {"198.51.100.1", "unknown"}, "10.0.0.5"},
      {"10.0.0.5", {}, "10.0.0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIp(c.peer, c.forwarded, trusted), c.client) << c.peer;
  }
}

// DNS rebinding: a page whose own name resolves to this machine names
// itself in Host.
TEST(Access, TheHostMustNameThisServer) {
  const std::vector<std::string> names = {"sheets.example.com"};
  struct Case {
    const char* host;
    bool accepted;
  };
  const std::array cases = {
      Case{"127.0.0.1:8080", true},
      Case{"[::1]:8080", true},
      Case{"10.1.2.3", true},
      Case{"localhost:8080", true},
      Case{"LOCALHOST", true},
      Case{"app.localhost:8080", true},
      Case{"sheets.example.com", true},
      Case{"Sheets.Example.COM.:443", true},
      Case{"rebind.test:8080", false},
      Case{"example.com", false},
      Case{"sheets.example.com.evil", false},
      Case{"localhost.evil", false},
      Case{"", false},
      Case{"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAccepted(c.host, names), c.accepted) << c.host;
  EXPECT_TRUE(hostAccepted("anything.example", {"*"}));
}

}  // namespace
}  // namespace dbsheet::server::access
