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

// `text` as it may stand in a log line: a control character (a line break
// above all, which would begin a line of the sender's making) is written as
// \n, \r, \t or \xNN, and past `limit` bytes the text is cut with "...".
// Every line goes through it whole on its way out (logLine); texts a user
// sent are also given a limit where they are logged.
std::string loggable(std::string_view text, size_t limit = std::string_view::npos);

// Writes the line whatever the level, one line whatever the message holds.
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
