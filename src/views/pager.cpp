#include "views/pager.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "views/html.h"

namespace dbsheet::views {

namespace {

// A button that loads the grid at `offset`; the page's other fields (the
// limit, the sheet) go with it.
void pageButton(std::string& out, std::string_view label, std::string_view cls, int64_t offset,
                bool enabled) {
  out += "<button class=\"button is-small ";
  out += cls;
  out += "\" hx-get=\"/table\" hx-vals=\"{&#34;offset&#34;:&#34;";
  html::appendInt(out, offset);
  out += "&#34;}\"";
  if (!enabled) out += " disabled";
  out += ">";
  out += label;
  out += "</button>";
}

}  // namespace

std::string groupedNumber(int64_t n) {
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string aboutNumber(int64_t n) {
  if (n < 100) return groupedNumber(n);
  int64_t unit = 1;
  while (n / unit >= 100) unit *= 10;
  // Rounded half up, without n + unit / 2, which could pass int64.
  int64_t q = n / unit + (n % unit >= unit / 2 ? 1 : 0);
  return groupedNumber(q * unit);
}

void pager(std::string& out, const Sheet& sheet, int64_t limit, int64_t numCols,
           std::optional<int64_t> estimate, std::optional<int64_t> exact,
           std::string_view countNote) {
  const int64_t offset = sheet.firstRow;
  out += "<tfoot id=\"pager\" data-offset=\"";
  html::appendInt(out, offset);
  out += "\" data-limit=\"";
  html::appendInt(out, limit);
  out += "\"><tr><td class=\"has-scrolling-content\" colspan=\"";
  html::appendInt(out, std::max<int64_t>(numCols, 1));
  out += "\"><div class=\"pager scrolling-content-container\">";
  pageButton(out, "First", "pager-first", 0, offset > 0);
  pageButton(out, "Previous", "pager-previous", offset > limit ? offset - limit : 0, offset > 0);
  // A next page exists only when the load saw a row after this one, so
  // offset + limit is below the sheet's size and cannot overflow.
  pageButton(out, "Next", "pager-next", sheet.morePages ? offset + limit : offset, sheet.morePages);

  out += "<span class=\"pager-range\">";
  if (sheet.rowCount > 0) {
    const int64_t last = offset + sheet.rowCount;  // a row exists there: no overflow
    out += "Rows ";
    out += groupedNumber(offset + 1);
    out += "–";
    out += groupedNumber(last);
    if (!sheet.morePages) {
      // The last page: the size of the sheet is known exactly.
      out += " of ";
      out += groupedNumber(last);
    } else if (exact && *exact > last) {
      out += " of ";
      out += groupedNumber(*exact);
    } else if (estimate) {
      out += " of about ";
      // The planner can guess fewer rows than the pages already show.
      out += aboutNumber(std::max(*estimate, last + 1));
    }
  } else if (offset == 0) {
    out += "No rows";
  } else {
    out += "No rows here: the sheet ends before row ";
    out += groupedNumber(offset == INT64_MAX ? offset : offset + 1);
  }
  out += "</span>";
  // The answer is this footer with the number in the range, so that the
  // estimate, the button and the count never show at once.
  if (sheet.morePages && !exact && countNote.empty()) {
    out +=
        "<button class=\"button is-small pager-count\" hx-get=\"/count?part=pager\" "
        "hx-target=\"#pager\" "
        "hx-swap=\"outerHTML\">Count exactly</button>";
  }
  out += "<span id=\"row-count\">";
  appendEscaped(out, countNote);
  out += "</span>";
  if (sheet.byStorage) {
    out +=
        "<span class=\"pager-note\">A table here has no primary key: its rows come in the order "
        "the database finds them in, and an edited row can move.</span>";
  } else if (sheet.viewWithoutKey) {
    // A view cannot be edited: nothing of it moves by an edit here.
    out +=
        "<span class=\"pager-note\">A view here has no key: its rows come in the order the "
        "database returns them, which can change from one page to the next.</span>";
  }
  out += "</div></td></tr></tfoot>";
}

}  // namespace dbsheet::views
