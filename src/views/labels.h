// What the page calls a table position of a sheet, where a table shown more
// than once needs more than its name: the group headers over the grid and
// the keys offered in the join dialog.
#pragma once

#include <cstddef>
#include <string>

#include "sheets/sheet.h"

namespace dbsheet::views {

// The table's full name, and for a table the sheet shows more than once the
// columns of the key that brought this instance in ("s.employee via
// reports_to"), after the instance it starts from where another instance of
// the table came by the same columns ("s.employee via
// employee~reports_to.reports_to", a manager's manager). Before loadJoins
// has laid out the instances, the position's stored name.
// REQUIRES: position < sheet.tableNames.size().
std::string instanceLabel(const Sheet& sheet, size_t position);

}  // namespace dbsheet::views
