// The live trigger's dialog offers only what can be done, and the page's
// note names exactly the tables that have the trigger, escaped.
#include <gtest/gtest.h>

#include <array>

#include "views/live_trigger.h"

namespace dbsheet::views {
namespace {

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(LiveTriggerView, TheDialogOffersWhatCanBeDone) {
  // In each table's entry the first flag says that the trigger can be put on it, and the second
  // that it already has it.
  struct Case {
    const char* name;
    std::vector<LiveTriggerTable> tables;
    bool install;
    bool remove;
  };
  // Install is expected as soon as one table has its first flag set, even when that table already
  // has the trigger, as in the "all" case. Remove is expected as soon as one table has its second
  // flag set. A lone view and an empty list have neither, so both buttons must be absent.
  const std::array cases = {
      Case{"none yet", {{"s.a", true, false}, {"s.b", true, false}}, true, false},
      Case{"some", {{"s.a", true, true}, {"s.b", true, false}}, true, true},
      Case{"all", {{"s.a", true, true}}, true, true},
      Case{"a view alone", {{"s.v", false, false}}, false, false},
      Case{"no table chosen", {}, false, false},
  };
  for (const auto& c : cases) {
    std::string out;
    liveTriggerDialog(out, 7, c.tables, {});
    EXPECT_EQ(contains(out, R"(name="do" value="install")"), c.install) << c.name;
    EXPECT_EQ(contains(out, R"(name="do" value="remove")"), c.remove) << c.name;
    EXPECT_TRUE(contains(out, R"(hx-vals="{&#34;sheet_id&#34;: 7}")")) << c.name;
    EXPECT_FALSE(contains(out, "notification is-")) << c.name << ": no outcome to show";
    // The page's note comes along, out of band.
    EXPECT_TRUE(contains(out, R"(<span id="live-note" class="live-note" hx-swap-oob="true">)"))
        << c.name;
  }
  std::string out;
  // An outcome with its flag set is drawn as a danger notification, and its text must arrive
  // escaped: <add> becomes &lt;add&gt;.
  liveTriggerDialog(out, 7, {{"s.a", true, false}}, {"You may not <add>", true});
  EXPECT_TRUE(contains(out, R"(<p class="notification is-danger is-light" role="alert">)"
                            "You may not &lt;add&gt;</p>"));
}

TEST(LiveTriggerView, TheNoteNamesTheTablesWithTheTrigger) {
  struct Case {
    std::vector<LiveTriggerTable> tables;
    const char* want;
  };
  // With no trigger on any table the span is still written, only empty, so its id stays in the
  // page for a later swap.
  const std::array cases = {
      Case{{{"s.a", true, false}, {"s.v", false, false}},
           R"(<span id="live-note" class="live-note"></span>)"},
      Case{{{"s.a", true, true}, {"s.b", true, false}},
           R"(<span id="live-note" class="live-note">Changes made outside dbsheet to s.a )"
           R"(show live (trigger dbsheet_live).</span>)"},
      Case{{{"s.a", true, true}, {"\"x<y\".b", true, true}},
           R"(<span id="live-note" class="live-note">Changes made outside dbsheet to s.a, )"
           R"(&#34;x&lt;y&#34;.b show live (trigger dbsheet_live).</span>)"},
  };
  for (const auto& c : cases) {
    std::string out;
    // In place means without the hx-swap-oob attribute that the dialog's copy of the same span
    // carries.
    liveTriggerNote(out, c.tables, NoteSwap::kInPlace);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace dbsheet::views
