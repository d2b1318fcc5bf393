// A failed row load used to show the database's first line for the whole
// grid, naming every filtered column at once. Here the failure is pinned on
// the filters that cause it: a filter the builder refuses is known at once;
// a filter the database refuses (its SQLSTATE says it read bad input) is
// found by running each filter alone. The message for a column says what
// is wrong in the terms of that column, and the full statement stays in the
// log at debug level, never on the page.
#include "sheets/load_failure.h"

#include "common/log.h"
#include "sheets/instances.h"
#include "sheets/joins.h"

namespace dbsheet {
namespace {

// "ERROR: msg (SQLSTATE 22P02)" -> "msg".
std::string cause(const db::Error& e) {
  std::string text = e.what();
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("ERROR:")) {
    size_t start = text.find_first_not_of(' ', 6);
    text = start == std::string::npos ? "" : text.substr(start);
  }
  if (size_t at = text.rfind(" (SQLSTATE "); at != std::string::npos) text.resize(at);
  return text;
}

// The value a message quotes: `invalid input syntax for type integer: "abc"`
// gives abc; empty when there is none.
std::string quotedValue(std::string_view message) {
  size_t open = message.find('"');
  size_t close = message.rfind('"');
  if (open == std::string_view::npos || close <= open) return "";
  return std::string(message.substr(open + 1, close - open - 1));
}

std::string kindWords(const FilterProbe& probe) {
  if (sql::kindOfType(probe.dataType) == sql::ValueKind::kNumber) return "a number";
  if (probe.dataType.empty()) return "of another type";
  return "of type " + probe.dataType;
}

bool fromInput(const db::Error& e) {
  // Bad data (22...) and refused syntax or types (42...) come from what
  // people typed into filters; anything else is not theirs to fix.
  return e.sqlstate().starts_with("22") || e.sqlstate().starts_with("42");
}

// Some types' input functions refuse bad text with a plain error and no
// code of its own (hstore's "Syntax error near ..."): XX000, which is also
// what a fault of the database says; a composite column compared with
// text gets "input of anonymous composite types is not implemented"
// (0A000). A filter is blamed for one only when the rows can be read
// without any filter.
bool plainError(const db::Error& e) { return e.sqlstate() == "XX000" || e.sqlstate() == "0A000"; }

}  // namespace

std::string filterMessage(const FilterProbe& probe, const db::Error& e) {
  const std::string why = cause(e);
  const std::string& state = e.sqlstate();
  if (state == "22P02" || state == "22007" || state == "22008") {
    std::string value = quotedValue(why);
    if (value.empty()) return probe.name + " is " + kindWords(probe) + ": " + why;
    return probe.name + " is " + kindWords(probe) + ": '" + value + "' cannot be compared";
  }
  if (state == "42703") {
    // A bare word is a column only when the sheet has one of that name; a
    // column named in the filter that the database does not know.
    std::string name = quotedValue(why);
    if (name.empty()) return probe.name + ": " + why;
    return "unknown column " + name + " \xE2\x80\x94 put text in quotes: '" + name + "'";
  }
  if (state == "22003") return probe.name + ": the value is out of range (" + why + ")";
  if (state == "42883") {
    return probe.name + " (" + (probe.dataType.empty() ? "this type" : probe.dataType) +
           ") cannot be compared this way: " + why;
  }
  if (state == "2201B") return probe.name + ": not a valid regular expression: " + why;
  if (plainError(e)) {
    return probe.name + ": the database could not read the filter as a value of this column (" +
           why + ")";
  }
  return probe.name + ": " + why;
}

std::string explainLoadFailure(Sheet& sheet, const db::Error& e,
                               const std::vector<FilterProbe>& filters,
                               const std::vector<sql::SafeSQL>& columns, int64_t limit,
                               int64_t offset) {
  sheet.loadErrorDetail = e.what();
  if (filters.empty() || !(fromInput(e) || plainError(e))) {
    return "The rows could not be read: " + cause(e);
  }
  const auto sheetJoins = joins(sheet);
  if (plainError(e)) {
    auto unfiltered = sql::makeSelectStmt(fromTables(sheet), sheetJoins, columns, {}, {}, true);
    if (!unfiltered || !db::attempt(*unfiltered, {limit, offset})) {
      return "The rows could not be read: " + cause(e);
    }
  }

  std::vector<const FilterProbe*> guilty;
  if (filters.size() == 1 && !plainError(e)) {
    sheet.filterErrors[filters[0].identifier] = filterMessage(filters[0], e);
    guilty.push_back(&filters[0]);
  } else {
    for (const FilterProbe& probe : filters) {
      auto stmt =
          sql::makeSelectStmt(fromTables(sheet), sheetJoins, columns, {probe.clause}, {}, true);
      if (!stmt) continue;
      auto tried = db::attempt(*stmt, {limit, offset});
      if (tried) continue;
      logDebug("The filter on {} alone fails: {}", probe.identifier, tried.error().what());
      if (!fromInput(tried.error()) && !plainError(tried.error())) continue;
      sheet.filterErrors[probe.identifier] = filterMessage(probe, tried.error());
      guilty.push_back(&probe);
    }
  }
  // Only together do the filters fail (or the ordering does): no one
  // column is to blame.
  if (guilty.empty()) return "The rows could not be read: " + cause(e);
  std::string names;
  for (const FilterProbe* probe : guilty) names += (names.empty() ? "" : ", ") + probe->name;
  return "The filter on " + names + " was refused.";
}

}  // namespace dbsheet
