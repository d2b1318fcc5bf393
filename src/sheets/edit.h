// Inserting new rows across a sheet's tables (in foreign-key order, carrying
// generated keys along) and updating rows by primary key.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "sheets/sheet.h"

namespace dbsheet {

namespace db {
class Tx;
}

// Inserts one row into each table of the sheet that received a value, all
// in one transaction: on any error nothing of the new row stays.
std::expected<void, std::string> InsertMultipleRows(Sheet& sheet, ColumnValues values,
                                                    ColumnValues referencedValues);

// Updates the row of each table in `values` identified by `primaryKeys`.
std::expected<void, std::string> UpdateRows(const Sheet& sheet, const ColumnValues& values,
                                            const ColumnValues& primaryKeys);

}  // namespace dbsheet
