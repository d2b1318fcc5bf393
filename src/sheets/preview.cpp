#include "sheets/preview.h"

#include <cstdio>

#include "sql/preview.h"

namespace dbsheet {

namespace {

// The byte offset where character `n` (from 0) of UTF-8 `text` starts, or
// text.size() when it has no more characters than that.
size_t characterOffset(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return i;
  }
  return text.size();
}

}  // namespace

std::string showSize(int64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  // Whole numbers from 10 up; one decimal below, where it says something.
  if (v >= 10 || v == static_cast<int64_t>(v)) {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

std::string shortText(std::string_view text, size_t chars) {
  size_t cut = characterOffset(text, chars);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

Cell previewCell(std::string_view text, bool notNull, const Column& col) {
  Cell cell;
  cell.notNull = notNull;
  if (!notNull) return cell;
  if (col.dataType == "bytea" && !col.isPrimaryKey) {
    // "<octet_length> <hex>"
    auto space = text.find(' ');
    std::string_view size = text.substr(0, space);
    std::string_view hex = space == std::string_view::npos ? "" : text.substr(space + 1);
    int64_t bytes = 0;
    for (char c : size) bytes = bytes * 10 + (c - '0');
    cell.value = showSize(bytes) + ": " + std::string(hex);
    if (bytes > sql::kPreviewBytes) cell.value += "…";
    cell.preview = true;
    return cell;
  }
  // Fewer bytes than the limit's characters cannot be more characters. A
  // key arrives whole: the row's edits find it by it.
  if (!col.isPrimaryKey && text.size() > static_cast<size_t>(sql::kPreviewChars)) {
    size_t cut = characterOffset(text, static_cast<size_t>(sql::kPreviewChars));
    if (cut < text.size()) {
      cell.value = std::string(text.substr(0, cut)) + "…";
      cell.preview = true;
      return cell;
    }
  }
  cell.value = std::string(text);
  return cell;
}

}  // namespace dbsheet
