// Log lines on standard error, one per event, prefixed with the local time
// as "YYYY/MM/DD HH:MM:SS ".
//
// Three levels. info, the default, carries one line per request, start-up
// and shutdown, refusals, warnings and errors; debug adds the
// statement-by-statement lines (statements, loaded records, edited values),
// which may hold user data and so never appear above it; warn keeps only
// what needs an operator's attention.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

namespace dbsheet {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2 };

// "debug", "info" or "warn"; anything else is the message for the operator.
std::expected<LogLevel, std::string> parseLogLevel(std::string_view text);
void setLogLevel(LogLevel level);
LogLevel logLevel();
// Lines at `level` are written at the current setting.
bool logging(LogLevel level);

// Writes the line whatever the level.
void logLine(std::string_view message);

// Info: most lines.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (logging(LogLevel::kInfo)) logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Debug: formatted only when the level asks for it, so the lines cost
// nothing in production.
template <typename... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args) {
  if (logging(LogLevel::kDebug)) logLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
  if (logging(LogLevel::kWarn)) logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dbsheet
