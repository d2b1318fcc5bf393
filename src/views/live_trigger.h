// The "Show outside changes live" dialog and the page's note that says
// where it applies. The dialog is the confirmation: it says what would be
// installed before anything is, and nothing is until its button is pressed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/live_trigger.h"

namespace dbsheet::views {

// What the last action said, shown in the dialog.
struct LiveTriggerOutcome {
  std::string message;  // empty: nothing was done yet
  bool failed = false;
};

// Appends the dialog (#modal, replaced whole by its buttons' answers) for
// sheet `sheetId` with `tables` as readLiveTriggers gives them, and the
// page's note as an out-of-band swap.
void liveTriggerDialog(std::string& out, int64_t sheetId,
                       const std::vector<LiveTriggerTable>& tables,
                       const LiveTriggerOutcome& outcome);

// Appends the page's note (#live-note): the tables whose outside changes
// show live, or an empty element when none do. kOutOfBand adds
// hx-swap-oob, for an answer that replaces something else.
enum class NoteSwap { kInPlace, kOutOfBand };
void liveTriggerNote(std::string& out, const std::vector<LiveTriggerTable>& tables, NoteSwap swap);

}  // namespace dbsheet::views
