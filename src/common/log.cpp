/*
 * Holds the process-wide log level in an atomic and writes finished messages to standard error.
 * The level is tested before a message is formatted, through logging; logLine does not test it
 * again, and passes the message through loggable before it takes its lock.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace dbsheet {

namespace {

// Relaxed access is enough, as no other data is published through the level.
std::atomic<int> level{static_cast<int>(LogLevel::kInfo)};

}  // namespace

std::expected<LogLevel, std::string> parseLogLevel(std::string_view text) {
  if (text == "debug") return LogLevel::kDebug;
  if (text == "info") return LogLevel::kInfo;
  if (text == "warn") return LogLevel::kWarn;
  return std::unexpected("DBSHEET_LOG_LEVEL must be debug, info or warn, not \"" +
                         std::string(text) + "\"");
}

void setLogLevel(LogLevel l) { level.store(static_cast<int>(l), std::memory_order_relaxed); }

LogLevel logLevel() { return static_cast<LogLevel>(level.load(std::memory_order_relaxed)); }

bool logging(LogLevel l) { return static_cast<int>(l) >= level.load(std::memory_order_relaxed); }

std::string loggable(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  if (cut) {
    text = text.substr(0, limit);
    // Not inside a character: a sequence the cut left short goes whole.
    size_t lead = text.size();
    // Steps back over continuation bytes to the last lead byte. "a€" (61 E2 82 AC) cut at 3 ends
    // in 82, so lead falls to 2; E2 needs three bytes, only two are left, and "a" remains.
    while (lead > 0 && lead + 4 > text.size() &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    if (lead > 0) {
      const auto b = static_cast<unsigned char>(text[lead - 1]);
      const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (lead - 1 + length > text.size()) text = text.substr(0, lead - 1);
    }
  }
  std::string out;
  out.reserve(text.size());
  static const char* hex = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // The limit counts bytes before escaping, so the result can be longer than it.
  if (cut) out += "...";
  return out;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  // The message's own final line break is the line's end, not a character
  // of it.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Text that already went through loggable is unchanged here, since its escapes are printable
  // characters.
  line += loggable(message);
  line += '\n';
  // One write per line so that concurrent requests never interleave a line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace dbsheet
