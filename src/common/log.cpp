/*
 * Keeps the process-wide log level and writes stamped lines to standard error. The level is
 * checked by the callers through logging(); logLine itself writes whatever it is given.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace dbsheet {

namespace {

// Relaxed order is enough, as no other data is published through the level.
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

// Levels rise with severity: at kWarn (2) an info line (1) is dropped.
bool logging(LogLevel l) { return static_cast<int>(l) >= level.load(std::memory_order_relaxed); }

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so threads do not share a result as with localtime.
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  // A message that brings its own line break does not get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so that concurrent requests never interleave a line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace dbsheet
