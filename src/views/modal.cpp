#include "views/modal.h"

#include <algorithm>

#include "common/text.h"
#include "views/html.h"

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
  const std::string current = sheet.TableFullName();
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
    fkeySelect(out, static_cast<int64_t>(k), sheet, options, sheet.joinOids[k]);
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

void fkeySelect(std::string& out, int64_t index, const Sheet& sheet, const FkeyOptions& options,
                int64_t selected) {
  out += "<div class=\"select fkey-select\"><select name=\"fkey-";
  html::appendInt(out, index);
  out += "\" hx-post=\"/modal\"><option value=\"\">None</option>";
  const auto& joins = sheet.joinOids;
  for (size_t t = 0; t < sheet.tableNames.size(); ++t) {
    const std::string& table = sheet.tableNames[t];
    // A table joined to itself appears twice; its keys are listed once.
    auto begin = sheet.tableNames.begin();
    if (std::find(begin, begin + static_cast<ptrdiff_t>(t), table) != begin + t) continue;
    auto keys = options.find(table);
    if (keys == options.end()) continue;
    for (const auto& [oid, fkey] : keys->second) {
      // A key serves one join at a time.
      if (oid != selected && std::find(joins.begin(), joins.end(), oid) != joins.end()) continue;
      out += "<option value=\"";
      html::appendInt(out, oid);
      out += oid == selected ? "\" selected>" : "\">";
      appendEscaped(out, fkey.toString());
      out += "</option>";
    }
  }
  out += "</select></div>";
}

}  // namespace dbsheet::views
