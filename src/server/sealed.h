// A user's password sealed under their session token, so that any process
// can log in as the user for a request that brings the cookie, and neither
// the database (which keeps the sealed bytes and a hash of the token) nor
// a copy of it can.
//
// The key is HKDF-SHA-256 of the token, which is 256 random bits (so no
// slow derivation is needed); the password is sealed with AES-256-GCM
// under a random nonce, the role as associated data, so that the bytes
// open only with that token and for that role. OpenSSL's libcrypto does
// the work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dbsheet::server {

// The sealed bytes as lower-case hex (what goes into gridmeta.sessions.secret
// through decode(.., 'hex')). Throws std::runtime_error when libcrypto fails.
std::string sealPassword(std::string_view token, std::string_view role, std::string_view password);

// The password, or nullopt when `sealedHex` was not sealed under `token` for
// `role` (or is no sealed value at all).
std::optional<std::string> openPassword(std::string_view token, std::string_view role,
                                        std::string_view sealedHex);

}  // namespace dbsheet::server
