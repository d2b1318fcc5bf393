#include "views/labels.h"

#include <algorithm>

namespace dbsheet::views {

std::string instanceLabel(const Sheet& sheet, size_t position) {
  if (sheet.instances.size() != sheet.tableNames.size()) return sheet.tableNames[position];
  const TableInstance& instance = sheet.instances[position];
  if (position == 0) return instance.table;
  auto same = [&](const TableInstance& other) { return other.table == instance.table; };
  if (std::count_if(sheet.instances.begin(), sheet.instances.end(), same) < 2) {
    return instance.table;
  }
  // Two instances brought in by the same columns from different instances
  // would read alike (an employee's manager and the manager's manager; a
  // customer's address and a staff member's): the instance each starts
  // from tells them apart.
  auto twin = [&](const TableInstance& other) {
    return &other != &instance && other.table == instance.table && other.via == instance.via;
  };
  if (std::any_of(sheet.instances.begin() + 1, sheet.instances.end(), twin)) {
    return instance.table + " via " + sheet.tableNames[instance.from] + "." + instance.via;
  }
  return instance.table + " via " + instance.via;
}

}  // namespace dbsheet::views
