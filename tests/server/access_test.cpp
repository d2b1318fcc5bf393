// The parts of access control that need no database: which addresses count
// as loopback or as a configured proxy, which settings start the server,
// and the sign-in throttle's counting.
#include "server/access.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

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

// Settings come from the environment: each case sets all five.
TEST(Access, SettingsThatStartAndThatRefuse) {
  struct Case {
    const char* access;
    const char* listen;
    const char* header;
    const char* from;
    const char* error;  // fragment of the refusal; null: accepted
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
  };
  for (const auto& c : cases) {
    setenv("DBSHEET_ACCESS", c.access, 1);
    setenv("DBSHEET_LISTEN", c.listen, 1);
    setenv("DBSHEET_PROXY_HEADER", c.header, 1);
    setenv("DBSHEET_PROXY_FROM", c.from, 1);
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

TEST(Access, ThrottleCountsFailuresPerAddressAndRole) {
  Throttle t;
  const auto start = Throttle::Clock::now();
  for (int i = 0; i < Throttle::kMaxFailures; ++i) {
    EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", start), 0) << i;
    t.failed("10.0.0.1", "alice", start);
  }
  EXPECT_GT(t.waitSeconds("10.0.0.1", "alice", start), 0);
  // Another role from the same address, and the same role from elsewhere,
  // are counted apart.
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "bob", start), 0);
  EXPECT_EQ(t.waitSeconds("10.0.0.2", "alice", start), 0);
  // The wait ends with the window of the first failure.
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "alice", start + Throttle::kWindow), 0);

  // A success clears the count.
  for (int i = 0; i < Throttle::kMaxFailures - 1; ++i) t.failed("10.0.0.3", "carol", start);
  t.succeeded("10.0.0.3", "carol");
  t.failed("10.0.0.3", "carol", start);
  EXPECT_EQ(t.waitSeconds("10.0.0.3", "carol", start), 0);
}

}  // namespace
}  // namespace dbsheet::server::access
