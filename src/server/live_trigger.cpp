/*
 * Renders the live-trigger state of a sheet's tables as HTML. A POST first tries the change, then
 * renders the dialog from a second read, so success and failure share one way out.
 */
#include "server/live_trigger.h"

#include "common/log.h"
#include "sheets/live_trigger.h"
#include "views/live_trigger.h"

namespace dbsheet::server {

void handleLiveTrigger(Sheet& sheet, Response& res, const Request& req) {
  std::string out;
  // Any method but POST ends in this branch and changes nothing.
  if (req.method != "POST") {
    auto tables = readLiveTriggers(sheet);
    if (req.form.get("part") == "note") {
      views::liveTriggerNote(out, tables, views::NoteSwap::kInPlace);
    } else {
      views::liveTriggerDialog(out, sheet.id, tables, {});
    }
    return writeHTML(res, std::move(out));
  }
  const std::string action = req.form.get("do");
  if (action != "install" && action != "remove") {
    return writeError(res, "Nothing to do: \"do\" must be install or remove");
  }
  // Only the two accepted words get here, so whatever is not "install" means remove.
  const auto change =
      action == "install" ? LiveTriggerChange::kInstall : LiveTriggerChange::kRemove;
  auto done = changeLiveTriggers(sheet, change);
  views::LiveTriggerOutcome outcome;
  if (done) {
    logf("live: trigger {} {} the tables of sheet {}", kLiveTriggerName,
         change == LiveTriggerChange::kInstall ? "added to" : "removed from", sheet.id);
    outcome.message = change == LiveTriggerChange::kInstall
                          ? "Added. Outside changes to these tables now show live."
                          : "Removed. Outside changes to these tables show as a hint again.";
  } else {
    // A failed change is still answered with the dialog, which carries the error text, not through
    // writeError.
    outcome = {done.error(), true};
  }
  // Read after the attempt, so the list does not rest on what was asked for.
  views::liveTriggerDialog(out, sheet.id, readLiveTriggers(sheet), outcome);
  writeHTML(res, std::move(out));
}

}  // namespace dbsheet::server
