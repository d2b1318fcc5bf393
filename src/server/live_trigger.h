// The live trigger's route (live_trigger.cpp): a dialog that explains what
// showing outside changes live installs, and installs or removes it when
// the user presses its button. See sheets/live_trigger.h.
#pragma once

#include "server/server.h"

namespace dbsheet::server {

// GET /live-trigger?sheet_id=N: the dialog, with each table of the sheet and
// whether it has the trigger; with part=note, only the page's note.
// POST /live-trigger with do=install or do=remove: does it for every table
// of the sheet (all or none) and answers the dialog again, saying what was
// done or, in words, why not.
void handleLiveTrigger(Sheet& sheet, Response& res, const Request& req);

}  // namespace dbsheet::server
