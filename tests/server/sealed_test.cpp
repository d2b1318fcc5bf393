// A password sealed under a session token opens with that token, for that
// role, and with nothing else.
#include "server/sealed.h"

#include <gtest/gtest.h>

#include <string>

namespace dbsheet::server {
namespace {

const std::string kToken(64, 'a');
const std::string kOther = std::string(63, 'a') + "b";

TEST(Sealed, OpensOnlyWithItsTokenAndRole) {
  const std::string sealed = sealPassword(kToken, "alice", "s3cret pw");
  EXPECT_EQ(openPassword(kToken, "alice", sealed), "s3cret pw");
  // As PostgreSQL writes a bytea back.
  EXPECT_EQ(openPassword(kToken, "alice", "\\x" + sealed), "s3cret pw");
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_FALSE(openPassword(kOther, "alice", sealed));
  EXPECT_FALSE(openPassword(kToken, "bob", sealed));
  // A fresh nonce each time: the same password never seals the same.
  EXPECT_NE(sealPassword(kToken, "alice", "s3cret pw"), sealed);
}

TEST(Sealed, TamperedOrForeignBytesDoNotOpen) {
  const std::string sealed = sealPassword(kToken, "alice", "pw");
  std::string flipped = sealed;
  flipped[flipped.size() - 1] = flipped.back() == '0' ? '1' : '0';
  for (const std::string& bad :
       {flipped, sealed.substr(0, sealed.size() - 2), std::string(), std::string("zz"),
        std::string("\\x00"), "02" + sealed.substr(2)}) {
    EXPECT_FALSE(openPassword(kToken, "alice", bad)) << bad;
  }
}

}  // namespace
}  // namespace dbsheet::server
