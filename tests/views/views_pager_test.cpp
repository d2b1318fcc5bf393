/*
 * Checks the footer under the grid: the number formats it uses, the range text, the paging
 * buttons, the exact count and the notes on row order. The tests set a few members of a Sheet,
 * call pager with a limit of 100 rows, and pull single pieces out of the HTML with regular
 * expressions or searches. The range text prefers an exact count to an estimate, and without more
 * pages it takes the total from the rows shown.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "views/pager.h"

namespace dbsheet::views {
namespace {

TEST(Pager, Numbers) {
  struct Case {
    int64_t n;
    const char* grouped;
    const char* about;
  };
  // The estimate keeps two significant digits and rounds half up: 16,500 becomes 17,000 and 999
  // becomes 1,000, while numbers below 100 stay as they are. For the largest int64_t, adding half
  // a step before dividing would overflow, so the last case guards the rounding.
  constexpr Case cases[] = {
      {0, "0", "0"},
      {7, "7", "7"},
      {99, "99", "99"},
      {999, "999", "1,000"},
      {1000, "1,000", "1,000"},
      {3503, "3,503", "3,500"},
      {16044, "16,044", "16,000"},
      {16500, "16,500", "17,000"},
      {1234567, "1,234,567", "1,200,000"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807",
       "9,200,000,000,000,000,000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupedNumber(c.n), c.grouped) << c.n;
    EXPECT_EQ(aboutNumber(c.n), c.about) << c.n;
  }
}

std::string range(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"re(<span class="pager-range">([^<]*)</span>)re")))
    return "<none>";
  return m[1].str();
}

TEST(Pager, RangeAndButtons) {
  struct Case {
    // The offset counts from 0 and the text from 1: offset 150 with 100 rows reads 151–250, with
    // previous at 50 and next at 250.
    int64_t offset, rows;
    bool more;
    std::optional<int64_t> estimate;
    std::optional<int64_t> exact;
    const char* range;
    const char* previousOffset;  // null: disabled
    const char* nextOffset;      // null: disabled
  };
  // The largest offset has no representable successor, so the text names that same number as the
  // row; previous is still 100 less, ending in 5707.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {0, 100, true, 16044, std::nullopt, "Rows 1–100 of about 16,000", nullptr, "100"},
      {0, 100, true, 130, 212, "Rows 1–100 of 212", nullptr, "100"},
      {100, 100, true, 16044, std::nullopt, "Rows 101–200 of about 16,000", "0", "200"},
      {150, 100, true, 16044, std::nullopt, "Rows 151–250 of about 16,000", "50", "250"},
      // The planner guessed fewer than the pages show.
      {200, 100, true, 5, std::nullopt, "Rows 201–300 of about 300", "100", "300"},
      {0, 100, true, std::nullopt, std::nullopt, "Rows 1–100", nullptr, "100"},
      // Fewer rows than the limit: what is shown, and that it is all.
      {0, 42, false, std::nullopt, std::nullopt, "Rows 1–42 of 42", nullptr, nullptr},
      {3500, 3, false, std::nullopt, std::nullopt, "Rows 3,501–3,503 of 3,503", "3400", nullptr},
      {0, 0, false, std::nullopt, std::nullopt, "No rows", nullptr, nullptr},
      {300, 0, false, std::nullopt, std::nullopt, "No rows here: the sheet ends before row 301",
       "200", nullptr},
      {kMax, 0, false, std::nullopt, std::nullopt,
       "No rows here: the sheet ends before row 9,223,372,036,854,775,807", "9223372036854775707",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Sheet sheet;
    sheet.firstRow = c.offset;
    sheet.rowCount = c.rows;
    sheet.morePages = c.more;
    std::string out;
    pager(out, sheet, 100, 3, c.estimate, c.exact);
    EXPECT_EQ(range(out), c.range);
    // Gives the offset a button would send, "disabled", or "<missing>" when the markup differs. A
    // disabled button must still carry a numeric offset, or the pattern does not match at all.
    auto button = [&](const char* cls) {
      std::smatch m;
      std::regex re(
          std::string(R"re(<button class="button is-small )re") + cls +
          R"re(" hx-get="/table" hx-vals="\{&#34;offset&#34;:&#34;(\d+)&#34;\}"( disabled)?>)re");
      if (!std::regex_search(out, m, re)) return std::string("<missing>");
      return m[2].matched ? std::string("disabled") : m[1].str();
    };
    EXPECT_EQ(button("pager-previous"), c.previousOffset ? c.previousOffset : "disabled");
    EXPECT_EQ(button("pager-next"), c.nextOffset ? c.nextOffset : "disabled");
    // The first-page button sends 0 from any later offset, even one past the end of the sheet.
    EXPECT_EQ(button("pager-first"), c.offset > 0 ? "0" : "disabled");
    // Counting is offered only while more pages follow and no exact number is known; on the last
    // page the total is already plain.
    EXPECT_EQ(out.find("Count exactly") != std::string::npos, c.more && !c.exact);
  }
}

// Counting answers the footer again with the exact number in the range:
// the estimate, the Count button and the count showed at once. A count
// that did not end says why where the button was.
TEST(Pager, CountingReplacesTheFooter) {
  Sheet sheet;
  sheet.rowCount = 100;
  sheet.morePages = true;
  std::string asking, counted, stopped;
  // The estimate goes in with no exact count, so the Count button appears, and row-count stays
  // empty beside it.
  pager(asking, sheet, 100, 3, 1'500'000);
  EXPECT_NE(asking.find(R"(<button class="button is-small pager-count" hx-get="/count?part=pager" )"
                        R"(hx-target="#pager" hx-swap="outerHTML">Count exactly</button>)"
                        R"(<span id="row-count"></span>)"),
            std::string::npos)
      << asking;
  // An exact count alone is enough: no estimate is passed, and the total loses its "about".
  pager(counted, sheet, 100, 3, std::nullopt, 1'523'456);
  EXPECT_EQ(range(counted), "Rows 1–100 of 1,523,456");
  EXPECT_EQ(counted.find("pager-count"), std::string::npos);
  // With a message in place of a count, the range falls back to the estimate and the message is
  // escaped into row-count.
  pager(stopped, sheet, 100, 3, 1'500'000, std::nullopt, "Counting took <too> long.");
  EXPECT_EQ(range(stopped), "Rows 1–100 of about 1,500,000");
  EXPECT_EQ(stopped.find("pager-count"), std::string::npos);
  EXPECT_NE(stopped.find(R"(<span id="row-count">Counting took &lt;too&gt; long.</span>)"),
            std::string::npos);
}

// A view cannot be edited, so its note says nothing of edited rows moving
// (it said "A table here has no primary key").
TEST(Pager, NotesTellKeylessTablesFromViews) {
  struct Case {
    bool byStorage, view;
    const char* note;  // null: none
  };
  // When both flags are set, the table's note wins, since a table's rows can be edited and so can
  // move.
  const Case cases[] = {
      {false, false, nullptr},
      {true, false,
       "A table here has no primary key: its rows come in the order the database finds them in, "
       "and an edited row can move."},
      {false, true,
       "A view here has no key: its rows come in the order the database returns them, which can "
       "change from one page to the next."},
      {true, true,
       "A table here has no primary key: its rows come in the order the database finds them in, "
       "and an edited row can move."},
  };
  for (const auto& c : cases) {
    Sheet sheet;
    sheet.rowCount = 1;
    sheet.byStorage = c.byStorage;
    sheet.viewWithoutKey = c.view;
    std::string out;
    pager(out, sheet, 100, 1, std::nullopt);
    std::smatch m;
    const bool found =
        std::regex_search(out, m, std::regex(R"re(<span class="pager-note">([^<]*)</span>)re"));
    // Both sides turn a missing note into the same word, so one comparison covers presence and
    // text.
    EXPECT_EQ(found ? m[1].str() : std::string("<none>"), c.note ? c.note : "<none>")
        << c.byStorage << c.view;
  }
}

}  // namespace
}  // namespace dbsheet::views
