// What the acting role (db::ActAs) may do, asked of PostgreSQL in bulk so
// that the page offers only what it will accept. PostgreSQL still decides
// every statement; this only spares the user controls that would fail.
// Without an acting role (dbsheet's own) nothing is asked and nothing
// changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "db/db.h"
#include "sheets/sheet.h"

namespace dbsheet {

// The reason a column the role may not update gives (Column::readOnly).
inline constexpr std::string_view kNoUpdatePrivilege = "no UPDATE privilege";

// Marks the columns of `cols` (laid out by table position, as loadRows
// gives them for `sheet`) that the acting role may not UPDATE as read-only,
// unless they already are for another reason. One statement.
void markUnwritable(const Sheet& sheet, std::vector<std::vector<Column>>& cols);

// Takes out of `cols` (laid out by table position, for `sheet`) the
// columns the acting role may not SELECT, as if they were hidden: a role
// granted some columns of a table reads those, where selecting the others
// would fail the whole grid. One statement, in `tx` when given.
void dropUnreadable(const Sheet& sheet, std::vector<std::vector<Column>>& cols,
                    db::Tx* tx = nullptr);

// The entries of `fullNames` ("schema.table") the acting role may read at
// least one column of, in their order. One statement.
std::vector<std::string> readable(std::vector<std::string> fullNames);

// The words for a write PostgreSQL refused for lack of a privilege or by a
// row-level security policy (SQLSTATE 42501): "you may not change
// public.track".
std::string mayNotChange(std::string_view table);

}  // namespace dbsheet
