#include "views/modal.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "views/html.h"
#include "views/labels.h"

namespace dbsheet::views {

void modal(std::string& out, const Sheet& sheet, const std::vector<std::string>& tableNames,
           const FkeyOptions& options, bool addJoin,
           const std::map<std::string, std::string>& notes) {
  // The dialog carries its own sheet_id: when it created the sheet, the
  // page's hidden field still holds 0.
  out +=
      "<div id=\"modal\" class=\"modal is-active\" hx-target=\"#modal\" "
      "onclick=\"event.stopPropagation()\"><div class=\"modal-content box\">"
      "<div id=\"table-fkey-config\" hx-include=\"select\" hx-vals=\"{&#34;sheet_id&#34;: ";
  html::appendInt(out, sheet.id);
  out +=
      "}\"><label>Tables</label><div class=\"dropdown-list\"><div class=\"select table-select\">"
      "<select name=\"table_name\" hx-post=\"/modal\"><option value=\"\"></option>";
  const std::string current = sheet.tableFullName();
  for (const std::string& name : tableNames) {
    out += "<option value=\"";
    appendEscaped(out, name);
    out += name == current ? "\" selected>" : "\">";
    appendEscaped(out, name);
    if (auto note = notes.find(name); note != notes.end()) appendEscaped(out, note->second);
    out += "</option>";
  }
  out += "</select></div>";

  for (size_t k = 0; k < sheet.joinOids.size(); ++k) {
    const int64_t from = k < sheet.joinFrom.size() ? sheet.joinFrom[k] : -1;
    fkeySelect(out, static_cast<int64_t>(k), sheet, options, sheet.joinOids[k], from);
  }
  if (addJoin) fkeySelect(out, static_cast<int64_t>(sheet.joinOids.size()), sheet, options, 0);

  out +=
      "<button hx-post=\"/modal\" name=\"add_join\" class=\"button is-primary\">+ Join</button>"
      "</div></div><div class=\"flex full-width mt center\"><a href=\"?sheet_id=";
  html::appendInt(out, sheet.id);
  out +=
      "\" class=\"button is-primary\">Ok</a></div></div>"
      "<button class=\"modal-close\"></button></div>";
}

namespace {

// The table shown at `position`: its full name.
const std::string& tableAt(const Sheet& sheet, size_t position) {
  return sheet.instances.size() == sheet.tableNames.size() ? sheet.instances[position].table
                                                           : sheet.tableNames[position];
}

// The first of positions 0..last whose keys include `oid`: where a key
// chosen without a start is followed from.
std::optional<size_t> defaultStart(const Sheet& sheet, const FkeyOptions& options, int64_t oid,
                                   size_t last) {
  for (size_t p = 0; p <= last && p < sheet.tableNames.size(); ++p) {
    auto keys = options.find(sheet.tableNames[p]);
    if (keys != options.end() && keys->second.contains(oid)) return p;
  }
  return std::nullopt;
}

// Where join `j` starts, as stored or as it would be looked up.
std::optional<size_t> startOf(const Sheet& sheet, const FkeyOptions& options, size_t j) {
  if (j < sheet.joinFrom.size() && sheet.joinFrom[j] >= 0) {
    return static_cast<size_t>(sheet.joinFrom[j]);
  }
  return defaultStart(sheet, options, sheet.joinOids[j], j);
}

}  // namespace

void fkeySelect(std::string& out, int64_t index, const Sheet& sheet, const FkeyOptions& options,
                int64_t selected, int64_t selectedFrom) {
  out += "<div class=\"select fkey-select\"><select name=\"fkey-";
  html::appendInt(out, index);
  out += "\" hx-post=\"/modal\"><option value=\"\">None</option>";
  if (sheet.tableNames.empty()) {
    out += "</select></div>";
    return;
  }
  const auto& joins = sheet.joinOids;
  const size_t last = std::min(static_cast<size_t>(index), sheet.tableNames.size() - 1);
  struct Offer {
    size_t from;
    int64_t oid;
    const ForeignKey* key;
  };
  std::vector<Offer> offers;
  for (size_t p = 0; p <= last; ++p) {
    auto keys = options.find(sheet.tableNames[p]);
    if (keys == options.end()) continue;
    for (const auto& [oid, fkey] : keys->second) {
      bool used = false;
      for (size_t j = 0; j < joins.size() && !used; ++j) {
        used =
            static_cast<int64_t>(j) != index && joins[j] == oid && startOf(sheet, options, j) == p;
      }
      // Back along the key that brought this instance in: its own rows
      // again. A key of a table to itself leads on instead (a manager's
      // manager).
      const bool back = p > 0 && p - 1 < joins.size() && joins[p - 1] == oid &&
                        fkey.sourceTableName != fkey.targetTableName;
      if (!used && !back) offers.push_back({p, oid, &fkey});
    }
  }
  for (const Offer& o : offers) {
    const auto start = defaultStart(sheet, options, o.oid, last);
    const bool isDefault = start == o.from;
    const bool chosen =
        o.oid == selected &&
        (selectedFrom >= 0 ? static_cast<size_t>(selectedFrom) == o.from : isDefault);
    out += "<option value=\"";
    html::appendInt(out, o.oid);
    // A start other than the one a bare key means is sent along.
    if (!isDefault) {
      out += '@';
      html::appendInt(out, static_cast<int64_t>(o.from));
    }
    out += chosen ? "\" selected>" : "\">";
    // Which instance the key starts from, where that is not plain: the
    // table is in the sheet more than once, or the key is offered twice.
    const std::string& table = tableAt(sheet, o.from);
    size_t sameTable = 0, sameKey = 0;
    for (size_t p = 0; p < sheet.tableNames.size(); ++p) sameTable += tableAt(sheet, p) == table;
    for (const Offer& other : offers) sameKey += other.oid == o.oid;
    if (sameTable > 1 || sameKey > 1) {
      appendEscaped(out, instanceLabel(sheet, o.from));
      out += ": ";
    }
    appendEscaped(out, o.key->toString());
    out += "</option>";
  }
  out += "</select></div>";
}

}  // namespace dbsheet::views
