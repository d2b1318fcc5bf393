// Keeping the connection string out of messages. Internal to db/.
#pragma once

#include <string>
#include <string_view>

namespace dbsheet::db {

// `msg` (libpq's message about connecting with `conninfo`, either form)
// with every secret of `conninfo` replaced by "xxxxx": the whole string, its
// password as libpq reads it, and, when libpq cannot parse the string, any
// part of it that libpq quotes undecoded.
std::string redact(std::string msg, std::string_view conninfo);

}  // namespace dbsheet::db
