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

// Foreign keys a join may use: instance name (sheets/instances.h) -> fkey
// oid -> key, every key of the instance's table in either direction.
using FkeyOptions = std::map<std::string, std::map<int64_t, ForeignKey>>;

// Appends the dialog. `tableNames` (every table of the database, in the order
// to show) fill the base-table select, the one equal to
// sheet.tableFullName() selected; a name with an entry in `notes` shows it
// after the name (" (view)"). One join select follows per entry of
// sheet.joinOids, and one more, choosing nothing, when `addJoin` is set.
void modal(std::string& out, const Sheet& sheet, const std::vector<std::string>& tableNames,
           const FkeyOptions& options, bool addJoin,
           const std::map<std::string, std::string>& notes = {});

// Appends the select of join `index`, named "fkey-<index>": "None", then the
// keys `options` lists under each of sheet.tableNames up to position
// `index` (the instances the join can start from), in that order, except a
// key another join already follows from the same instance and the key back
// along the join that brought an instance in. An option's value is the oid,
// followed by "@<position>" when it starts elsewhere than the first position
// holding the key; its text names the instance it starts from where the
// table or the key appears more than once. `selected` (0 for none) is the
// oid the join uses now, from position `selectedFrom` (-1: the first
// holding it).
void fkeySelect(std::string& out, int64_t index, const Sheet& sheet, const FkeyOptions& options,
                int64_t selected, int64_t selectedFrom = -1);

}  // namespace dbsheet::views
