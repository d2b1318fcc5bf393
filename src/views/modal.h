// The table and join dialog: a Bulma modal that replaces the page's #modal
// slot. It holds a select of every table, one select per join of the sheet,
// a "+ Join" button and an "Ok" link back to the page. Every control posts
// all selects to "/modal", which answers with the dialog redrawn.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "sheets/sheet.h"

namespace dbsheet::views {

// Foreign keys a join may use: full table name -> fkey oid -> key.
using FkeyOptions = std::map<std::string, std::map<int64_t, ForeignKey>>;

// Appends the dialog. `tableNames` (every table of the database, in the order
// to show) fill the base-table select, the one equal to
// sheet.TableFullName() selected; a name with an entry in `notes` shows it
// after the name (" (view)"). One join select follows per entry of
// sheet.joinOids, and one more, choosing nothing, when `addJoin` is set.
void modal(std::string& out, const Sheet& sheet, const std::vector<std::string>& tableNames,
           const FkeyOptions& options, bool addJoin,
           const std::map<std::string, std::string>& notes = {});

// Appends the select of join `index`, named "fkey-<index>": "None", then the
// keys `options` lists under each of sheet.tableNames, in that order, except
// those another join of the sheet already uses. `selected` (0 for none) is the
// oid the join uses now.
void fkeySelect(std::string& out, int64_t index, const Sheet& sheet, const FkeyOptions& options,
                int64_t selected);

}  // namespace dbsheet::views
