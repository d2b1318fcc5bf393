// Layout of the sealed bytes: a version byte (1), the 12-byte nonce, the
// ciphertext (as long as the password) and GCM's 16-byte tag.

#include "server/sealed.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace dbsheet::server {

namespace {

// Turns a password into hex that opens again only with the same token and role, and back. Sealing
// derives a key from the token, encrypts under a fresh nonce and writes version, nonce, ciphertext
// and tag as one hex string; opening decodes that string, checks its shape, derives the same key
// and lets GCM verify the tag. The two directions share no state but the byte layout and the
// derivation, so a change to either makes values sealed earlier unreadable.
constexpr unsigned char kVersion = 1;
// GCM's default nonce length in OpenSSL, which is why neither direction sets a length on the
// cipher context.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kKey = 32;
// Which key this is, should the token ever key anything else.
constexpr std::string_view kInfo = "dbsheet session password";

using Key = std::array<unsigned char, kKey>;

// Wipes the key on every way out, including a throw. It holds a reference, so it must be declared
// after its key, to be destroyed first.
struct KeyWiper {
  Key& key;
  ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Deterministic: equal tokens give equal keys, so nothing about the key needs storing. False when
// libcrypto fails, and `key` must then not be used.
bool deriveKey(std::string_view token, Key& key) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // The parameters point at `digest`, `token` and `kInfo` without copying them, so all three must
  // live until the derive call. Length 0 for the digest means "up to its NUL".
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(token.data()),
                                        token.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()),
                                        kInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) == 1;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string toHex(const std::vector<unsigned char>& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Takes digits of either case, with or without the prefix; an odd count or any other character
// gives nullopt. "4f" becomes 4 << 4 | 15 = 79.
std::optional<std::vector<unsigned char>> fromHex(std::string_view text) {
  // As PostgreSQL writes a bytea: "\x" and the digits.
  if (text.starts_with("\\x")) text.remove_prefix(2);
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string sealPassword(std::string_view token, std::string_view role, std::string_view password) {
  Key key;
  KeyWiper wipe{key};
  if (!deriveKey(token, key)) throw std::runtime_error("cannot derive a session key");
  // An 8-byte password takes 1 + 12 + 8 + 16 = 37 bytes, so 74 hex digits.
  std::vector<unsigned char> out(1 + kNonce + password.size() + kTag);
  out[0] = kVersion;
  unsigned char* nonce = out.data() + 1;
  unsigned char* sealed = nonce + kNonce;
  if (RAND_bytes(nonce, kNonce) != 1) throw std::runtime_error("no random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // The update without an output buffer feeds in the role as associated data, which must come
  // before the password. The tag exists only after the final step.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(role.data()),
                        static_cast<int>(role.size())) &&
      EVP_EncryptUpdate(ctx.get(), sealed, &n,
                        reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) &&
      EVP_EncryptFinal_ex(ctx.get(), sealed + n, &n) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, sealed + password.size()) == 1;
  if (!ok) throw std::runtime_error("cannot seal a password");
  return toHex(out);
}

std::optional<std::string> openPassword(std::string_view token, std::string_view role,
                                        std::string_view sealedHex) {
  auto bytes = fromHex(sealedHex);
  // The shortest value accepted is 29 bytes, an empty password; this also keeps the subtraction
  // for `length` below from wrapping.
  if (!bytes || bytes->size() < 1 + kNonce + kTag || (*bytes)[0] != kVersion) return std::nullopt;
  Key key;
  KeyWiper wipe{key};
  if (!deriveKey(token, key)) return std::nullopt;
  const unsigned char* nonce = bytes->data() + 1;
  const unsigned char* sealed = nonce + kNonce;
  const size_t length = bytes->size() - 1 - kNonce - kTag;
  std::string password(length, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // The role goes in first, as when sealing, and the expected tag must be set before the final
  // step, which compares it.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(role.data()),
                        static_cast<int>(role.size())) &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(password.data()), &n, sealed,
                        static_cast<int>(length)) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                          const_cast<unsigned char*>(sealed + length)) &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(password.data()) + n, &n) ==
          1;
  // Decryption writes to `password` before the tag is checked, so on failure those bytes are
  // unverified and are wiped, not returned. A wrong token, another role and altered ciphertext all
  // end here alike.
  if (!ok) {
    OPENSSL_cleanse(password.data(), password.size());
    return std::nullopt;
  }
  return password;
}

}  // namespace dbsheet::server
