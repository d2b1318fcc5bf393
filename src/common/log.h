// Log lines on standard error, one per event, prefixed with the local time
// as "YYYY/MM/DD HH:MM:SS ". There are no levels.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace dbsheet {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dbsheet
