// A connection string's secrets never reach a message, whichever form it
// takes: the pool is opened with strings that libpq refuses before
// connecting anywhere, some of them after quoting a part of the string
// back. No database is needed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"

namespace dbsheet::db {
namespace {

struct Case {
  std::string url;
  std::vector<std::string> secrets;  // none may show
  std::string reason;                // libpq's reason still shows
};

// Opens the pool with DATABASE_URL set to `url`; the message it fails with.
std::string openingFails(const std::string& url) {
  setenv("DATABASE_URL", url.c_str(), 1);
  try {
    openPool();
  } catch (const Error& e) {
    EXPECT_TRUE(e.connectionLost()) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "opened";
  return {};
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("DATABASE_URL");
    if (url) saved_ = url;
  }
  void TearDown() override {
    closePool();
    if (saved_) {
      setenv("DATABASE_URL", saved_->c_str(), 1);
    } else {
      unsetenv("DATABASE_URL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// libpq quotes the value of a bad sslmode: given the password's own value,
// it shows whether the password was found as libpq reads it.
TEST_F(Secrets, PasswordsAreFoundAsLibpqReadsThem) {
  const std::vector<Case> cases = {
      // In a URI's user information, as written and percent-decoded.
      {"postgresql://u:Sekrit@/db?host=/nonexistent&sslmode=Sekrit",
       {"Sekrit"},
       "invalid sslmode value"},
      {"postgresql://u:Se%20krit@/db?host=/nonexistent&sslmode=Se%20krit",
       {"Se krit", "Se%20krit"},
       "invalid sslmode value"},
      // In a query parameter.
      {"postgresql:///db?host=/nonexistent&password=Sekrit&sslmode=Sekrit",
       {"Sekrit"},
       "invalid sslmode value"},
      {"postgresql:///db?host=/nonexistent&password=Se%27krit&sslmode=Se%27krit",
       {"Se'krit", "Se%27krit"},
       "invalid sslmode value"},
      // Keyword/value, bare, spaced, and quoted with escapes: the password
      // is what the quotes hold, unescaped, not the text up to a blank.
      {"host=/nonexistent password=Sekrit sslmode=Sekrit", {"Sekrit"}, "invalid sslmode value"},
      {"host=/nonexistent password = Sekrit sslmode=Sekrit", {"Sekrit"}, "invalid sslmode value"},
      {"host=/nonexistent password='Se k\\'rit' sslmode='Se k\\'rit'",
       {"Se k'rit", "k'rit"},
       "invalid sslmode value"},
      {"host=/nonexistent password='Se\\\\krit' sslmode='Se\\\\krit'",
       {"Se\\krit", "krit"},
       "invalid sslmode value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string msg = openingFails(c.url);
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_NE(msg.find("xxxxx"), std::string::npos) << msg;
    for (const auto& secret : c.secrets) EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

// Strings libpq cannot parse have no password it could find; what libpq
// quotes back of them is hidden where it may be one.
TEST_F(Secrets, MalformedStringsShowNoneOfTheirSecrets) {
  const std::vector<Case> cases = {
      // The token libpq cannot decode is quoted as written.
      {"postgresql://u:Se%zzkrit@h/db", {"Se%zzkrit", "krit"}, "invalid percent-encoded token"},
      {"postgresql://u@h/db?password=Se%zzkrit",
       {"Se%zzkrit", "krit"},
       "invalid percent-encoded token"},
      {"postgresql://u@h/db?password=Se%00krit",
       {"Se%00krit", "krit"},
       "forbidden value %00 in percent-encoded value"},
      // The whole URI is quoted.
      {"postgresql://u:Sekrit@[::1/db", {"Sekrit"}, "IPv6 host address"},
      // Nothing of the string is quoted: the reason shows as libpq gave it.
      {"postgresql://u:Sekrit@h/db?bogus=1", {"Sekrit"}, "invalid URI query parameter: \"bogus\""},
      {"not a url Sekrit", {"Sekrit"}, "missing \"=\" after \"not\""},
      {"host=/nonexistent password='Sekrit", {"Sekrit"}, "unterminated quoted string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string msg = openingFails(c.url);
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    for (const auto& secret : c.secrets) EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace dbsheet::db
