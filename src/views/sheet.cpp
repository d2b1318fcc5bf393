// The grid is the hot path of the views: a page of 1,000 rows by 44 columns
// is 44,000 cells, and a browser's time goes into parsing their markup,
// laying out form fields and htmx processing every element with an hx-
// attribute. So a database cell of the grid is its value in a span and
// nothing else: no field, no htmx attributes, no coordinates. The page
// (static/grid.js) makes a cell's control when the user starts editing it,
// from the header above it (data-table, data-col, data-type, read-only) and
// the row around it (data-row, the key cells' hidden pk- fields). That
// control is what tableCell() writes, which is also what a saved cell is
// answered with; everything in it that depends only on its column is built
// once per column as a CellTemplate.
#include "views/sheet.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "views/html.h"
#include "views/labels.h"
#include "views/values.h"

namespace dbsheet::views {

namespace {

// A database cell's control is
//   head ROW mid ROW tail VALUE end
// with `end` depending on the cell's error; see makeCellTemplate.
struct CellTemplate {
  bool isKey = false;
  bool readOnly = false;  // the value as text: no control at all
  std::string head, mid, tail;
  std::string keyFieldHead;  // key columns: the hidden key field up to its value
  std::string previewHead;   // a cell holding a preview (views/values.h)
};

// The hx-include value, a selector of the key fields of `tableName` in the
// grid row, is split around its row number: this is the part before it...
constexpr std::string_view kKeyFieldsSelectorHead = "[name=sheet_id],tr[data-row=&#34;";

// ...and this the part after it.
void appendKeyFieldsSelectorTail(std::string& out, std::string_view tableName) {
  out += "&#34;] [data-table=&#34;";
  appendEscaped(out, tableName);
  out += "&#34;][name^=pk-]";
}

CellTemplate makeCellTemplate(std::string_view tableName, const Column& col) {
  CellTemplate t;
  t.isKey = col.isPrimaryKey;
  t.readOnly = !col.readOnly.empty();
  if (t.readOnly) return t;
  if (t.isKey) {
    // A click on a key cell inserts the new-row form right after its row.
    t.head = "<div hx-get=\"/new-row\" hx-trigger=\"click\" hx-vals=\"{&#34;table_name&#34;:&#34;";
    html::appendJsonEscaped(t.head, tableName);
    t.head += "&#34;}\" hx-include=\"";
    t.head += kKeyFieldsSelectorHead;
    appendKeyFieldsSelectorTail(t.mid, tableName);
    t.mid += "\" hx-target=\"tr[data-row=&#34;";
    t.tail = "&#34;]\" hx-swap=\"afterend\">";

    t.keyFieldHead = "<input name=\"";
    appendEscaped(t.keyFieldHead, columnFieldName("pk-", tableName, col.name));
    t.keyFieldHead += "\" data-table=\"";
    appendEscaped(t.keyFieldHead, tableName);
    t.keyFieldHead += "\" value=\"";
  } else {
    t.previewHead = previewHead(tableName, col);
    t.head =
        "<input name=\"value\" hx-post=\"/set-cell\" hx-target=\"this\" hx-swap=\"outerHTML\" "
        "hx-vals=\"{&#34;table_name&#34;:&#34;";
    html::appendJsonEscaped(t.head, tableName);
    t.head += "&#34;,&#34;col_name&#34;:&#34;";
    html::appendJsonEscaped(t.head, col.name);
    t.head += "&#34;,&#34;row&#34;:";
    t.mid = "}\" hx-include=\"";
    t.mid += kKeyFieldsSelectorHead;
    appendKeyFieldsSelectorTail(t.tail, tableName);
    t.tail += "\" value=\"";
  }
  return t;
}

void appendTableCell(std::string& out, const CellTemplate& t, int64_t row, const Cell& cell,
                     bool failed) {
  if (t.readOnly) {
    out += "<span class=\"read-only\">";
    appendEscaped(out, cell.value);
    out += "</span>";
    return;
  }
  if (cell.preview && !t.isKey) return appendPreview(out, t.previewHead, cell);
  out += t.head;
  html::appendInt(out, row);
  out += t.mid;
  html::appendInt(out, row);
  out += t.tail;
  appendEscaped(out, cell.value);
  if (t.isKey) {
    out += "</div>";
  } else {
    out += failed ? "\" size=\"1\" class=\"is-danger\">" : "\" size=\"1\" class=\"\">";
  }
}

// A whole database cell of the grid: its value in a span, and for a non-NULL
// key value the hidden key field that the row's edits and new rows send. A
// preview (views/values.h) is marked on the cell, as the page must know
// that it holds only the start of the value.
void appendGridCell(std::string& out, const CellTemplate& t, const Cell& cell) {
  if (cell.preview && !t.isKey && !t.readOnly) {
    out += "<td class=\"preview\"><span>";
  } else {
    out += cell.notNull ? "<td><span>" : "<td class=\"is-null\"><span>";
  }
  appendEscaped(out, cell.value);
  out += "</span>";
  if (t.isKey && !t.readOnly && cell.notNull) {
    out += t.keyFieldHead;
    appendEscaped(out, cell.value);
    out += "\" type=\"hidden\">";
  }
  out += "</td>";
}

// The text over the columns of table position `k`: the table's full name,
// and for a table that appears more than once in the sheet the key that
// brought this instance in ("public.employee via reports_to").
std::string groupLabel(const Sheet& sheet, size_t k) { return instanceLabel(sheet, k); }

// Says beside a table's name why its cells are text only, when all are
// (a role may be let change some columns of a table and not others). Key
// cells stay controls for a role that may not update them: they carry the
// row's key and open the new-row form, and are not edited in place.
void readOnlyMarker(std::string& out, const std::vector<Column>& group) {
  const Column* reason = nullptr;
  for (const auto& c : group) {
    if (c.readOnly.empty() && !c.isPrimaryKey) return;
    if (!reason && !c.readOnly.empty()) reason = &c;
  }
  if (!reason) return;
  const Column& col = *reason;
  out += " <span class=\"tag read-only-marker\">";
  appendEscaped(out, col.readOnly);
  out += ": read-only</span>";
}

// The column's type for the page's editing controls (cells.js): a checkbox,
// a date field, right-aligned numbers, a select of an enum's labels; and
// whether it takes NULL (the select of labels offers it; Delete empties a
// cell to NULL where it does, keys.js).
void columnType(std::string& out, const Column& col) {
  if (col.dataType.empty()) return;
  out += " data-type=\"";
  appendEscaped(out, col.dataType);
  out += '"';
  if (col.isNullable) out += " data-nullable";
  if (col.enumLabels.empty()) return;
  // A JSON array, as hx-vals holds JSON.
  out += " data-labels=\"[";
  for (size_t i = 0; i < col.enumLabels.size(); ++i) {
    out += i ? ",&#34;" : "&#34;";
    html::appendJsonEscaped(out, col.enumLabels[i]);
    out += "&#34;";
  }
  out += "]\"";
}

bool isNumber(const Column& col) {
  static constexpr std::string_view kNumbers[] = {
      "smallint", "integer", "bigint", "numeric", "real", "double precision", "money"};
  return std::ranges::find(kNumbers, col.dataType) != std::end(kNumbers);
}

// The look of whole columns: numbers align right, and key cells (which open
// the new-row form) read as links. One rule per column rather than a class on
// each of its cells keeps a cell's markup light, and it comes with the grid:
// a style sheet added after the grid is drawn would make the browser lay out
// every cell a second time.
void columnStyle(std::string& out, const std::vector<CellTemplate>& templates,
                 const std::vector<const Column*>& columns) {
  std::string numbers, keys, hoveredKeys;
  auto add = [](std::string& rules, size_t k, std::string_view suffix = {}) {
    if (!rules.empty()) rules += ',';
    rules += "#table tbody>tr.body-row>td:nth-child(";
    rules += std::to_string(k + 1);
    rules += ')';
    rules += suffix;
  };
  for (size_t k = 0; k < columns.size(); ++k) {
    if (isNumber(*columns[k])) add(numbers, k);
    if (templates[k].isKey && !templates[k].readOnly) {
      add(keys, k);
      add(hoveredKeys, k, ":hover");
    }
  }
  if (numbers.empty() && keys.empty()) return;
  out += "<style>";
  if (!numbers.empty()) out += numbers + "{text-align:right}";
  if (!keys.empty()) {
    out += keys + "{color:var(--grid-accent);cursor:pointer}";
    out += hoveredKeys + "{text-decoration:underline}";
  }
  out += "</style>";
}

// The body, with the length in characters of each database column's longest
// value ("12,3,40"): a long grid's rows below the view are drawn a moment
// later (static/grid.js), and these lengths let the page hold its columns at
// their final widths meanwhile without reading every cell.
void longestValues(std::string& out, const Sheet& sheet,
                   const std::vector<std::vector<Column>>& cols, size_t numGroups) {
  out += "<tbody data-longest=\"";
  const size_t rows = sheet.rowCount > 0 ? static_cast<size_t>(sheet.rowCount) : 0;
  bool first = true;
  for (size_t k = 0; k < numGroups; ++k) {
    const auto* group = k < sheet.cells.size() ? &sheet.cells[k] : nullptr;
    for (size_t l = 0; l < cols[k].size(); ++l) {
      size_t longest = 0;
      if (group && l < group->size()) {
        const auto& cells = (*group)[l];
        for (size_t r = 0; r < rows && r < cells.size(); ++r) {
          longest = std::max(longest, characterCount(cells[r].value));
        }
      }
      if (!first) out += ',';
      first = false;
      html::appendInt(out, static_cast<int64_t>(longest));
    }
  }
  out += "\">";
}

const Pref kNoPref;
const Cell kNullCell;
const SheetCell kEmptySheetCell;

}  // namespace

void sheetTable(std::string& out, const Sheet& sheet, const std::vector<std::vector<Column>>& cols,
                int64_t numCols, const std::optional<std::string>& loadingErr) {
  // Groups without a table name cannot be named in the markup; leave them out.
  const size_t numGroups = std::min(cols.size(), sheet.tableNames.size());
  const auto& extraCols = sheet.extraCols;

  // The version the page's writes carry back (index.js), so that one made
  // from this grid after the sheet changed is refused.
  out += "<thead data-sheet-version=\"";
  html::appendInt(out, sheet.version);
  out += "\"><tr>";
  for (size_t k = 0; k < numGroups; ++k) {
    if (cols[k].empty()) continue;
    out += "<th colspan=\"";
    html::appendInt(out, static_cast<int64_t>(cols[k].size()));
    out += "\">";
    appendEscaped(out, groupLabel(sheet, k));
    readOnlyMarker(out, cols[k]);
    out += "</th>";
  }
  if (!extraCols.empty()) {
    out += "<th colspan=\"";
    html::appendInt(out, static_cast<int64_t>(extraCols.size()));
    out += "\">spreadsheet</th>";
  }

  out += "</tr><tr id=\"header-row\">";
  std::vector<CellTemplate> templates;
  std::vector<const Column*> columns;
  size_t gridCols = 0;
  for (size_t k = 0; k < numGroups; ++k) gridCols += cols[k].size();
  templates.reserve(gridCols);
  columns.reserve(gridCols);
  std::string prefKey;
  for (size_t k = 0; k < numGroups; ++k) {
    const std::string& tableName = sheet.tableNames[k];
    for (const Column& col : cols[k]) {
      prefKey.assign(tableName).append(".").append(col.name);
      auto it = sheet.prefsMap.find(prefKey);
      auto failed = sheet.filterErrors.find(prefKey);
      colHeader(out, tableName, col, it == sheet.prefsMap.end() ? kNoPref : it->second,
                failed == sheet.filterErrors.end() ? std::string_view() : failed->second);
      templates.push_back(makeCellTemplate(tableName, col));
      columns.push_back(&col);
    }
  }
  for (size_t i = 0; i < extraCols.size(); ++i) {
    extraColHeader(out, extraCols[i].id, extraCols[i].name);
  }
  out += "</tr></thead>";
  longestValues(out, sheet, cols, numGroups);

  if (loadingErr) {
    out += "<tr><td colspan=\"";
    html::appendInt(out, numCols);
    out += "\"><span class=\"has-text-danger\">";
    appendEscaped(out, *loadingErr);
    out += "</span>";
    if (!sheet.loadErrorDetail.empty()) {
      out += "<details class=\"load-error-detail\"><summary>The database's words</summary><pre>";
      appendEscaped(out, sheet.loadErrorDetail);
      out += "</pre></details>";
    }
    out += "</td></tr>";
  }

  // Roughly 32 bytes of markup per database cell and 500 per extra cell.
  const size_t rows = sheet.rowCount > 0 ? static_cast<size_t>(sheet.rowCount) : 0;
  out.reserve(out.size() + rows * (64 + gridCols * 32 + extraCols.size() * 500));

  for (size_t r = 0; r < rows; ++r) {
    const auto row = static_cast<int64_t>(r);
    out += "<tr class=\"body-row\" data-row=\"";
    html::appendInt(out, row);
    out += "\">";
    size_t t = 0;
    for (size_t k = 0; k < numGroups; ++k) {
      const auto* group = k < sheet.cells.size() ? &sheet.cells[k] : nullptr;
      for (size_t l = 0; l < cols[k].size(); ++l, ++t) {
        const Cell* cell = &kNullCell;
        if (group && l < group->size() && r < (*group)[l].size()) cell = &(*group)[l][r];
        appendGridCell(out, templates[t], *cell);
      }
    }
    for (size_t i = 0; i < extraCols.size(); ++i) {
      const auto& cells = extraCols[i].cells;
      // Extra cells belong to rows of the whole sheet: j counts from its first row.
      const auto j = static_cast<size_t>(sheet.firstRow) + r;
      extraCell(out, extraCols[i].id, sheet.firstRow + row,
                j < cells.size() ? cells[j] : kEmptySheetCell);
    }
    out += "</tr>";
  }
  out += "</tbody>";
  columnStyle(out, templates, columns);
}

void colHeader(std::string& out, std::string_view tableName, const Column& col, const Pref& pref,
               std::string_view filterError) {
  // What a click asks for: the next step of off -> descending -> ascending -> off.
  const bool nextSortOn = !(pref.sortOn && pref.ascending);
  const bool nextAscending = pref.sortOn && !pref.ascending;

  out += col.isPrimaryKey ? "<th class=\"is-pkey\"" : "<th class=\"\"";
  // The column the cells under it belong to: the page makes their controls
  // and requests from these (static/grid.js).
  out += " data-table=\"";
  appendEscaped(out, tableName);
  out += "\" data-col=\"";
  appendEscaped(out, col.name);
  out += col.readOnly.empty() ? "\"" : "\" data-read-only";
  out += " hx-post=\"/set-column-prefs\" hx-vals=\"js:{table_name:&#34;";
  html::appendJsonEscaped(out, tableName);
  out += "&#34;,col_name:&#34;";
  html::appendJsonEscaped(out, col.name);
  out += "&#34;,hide:shiftPressed,sorton:&#34;";
  html::appendBool(out, nextSortOn);
  out += "&#34;,ascending:&#34;";
  html::appendBool(out, nextAscending);
  out += "&#34;}\"";
  columnType(out, col);
  out += "><div class=\"col-header\"><span>";
  appendEscaped(out, col.name);
  out += "</span><div class=\"icon-container\">";
  if (pref.sortOn) sortIcon(out, pref.ascending);

  auto appendMenuId = [&] {
    out += "filter-menu-";
    appendEscaped(out, tableName);
    out += '-';
    appendEscaped(out, col.name);
  };
  // The filter menu stops the click so that using it does not sort.
  out += "<div class=\"dropdown is-hoverable";
  // A failed filter stays open, its message under it, until it is mended.
  if (!filterError.empty()) out += " is-active";
  out +=
      "\" onclick=\"event.stopPropagation()\">"
      "<div class=\"dropdown-trigger\">"
      "<img src=\"static/icons/filter_list_FILL0_wght400_GRAD0_opsz24.svg\" "
      "aria-haspopup=\"true\" aria-controls=\"";
  appendMenuId();
  out +=
      pref.filter.empty() ? "\" class=\"filter-icon\">" : "\" class=\"filter-icon is-filtering\">";
  out += "</div><div class=\"dropdown-menu\" id=\"";
  appendMenuId();
  out +=
      "\"><div class=\"dropdown-content\"><div class=\"dropdown-item\"><label>Filter</label>"
      "<input hx-post=\"/set-column-prefs\" name=\"filter\" value=\"";
  appendEscaped(out, pref.filter);
  out +=
      filterError.empty() ? "\" class=\"filter-input\">" : "\" class=\"filter-input is-danger\">";
  if (!filterError.empty()) {
    out += "<p class=\"help is-danger filter-error\">";
    appendEscaped(out, filterError);
    out += "</p>";
  }
  out += "</div></div></div></div></div></div></th>";
}

void sortIcon(std::string& out, bool ascending) {
  out += ascending ? "<img src=\"/static/icons/arrow_upward_FILL0_wght400_GRAD0_opsz24.svg\">"
                   : "<img src=\"/static/icons/arrow_downward_FILL0_wght400_GRAD0_opsz24.svg\">";
}

void extraColHeader(std::string& out, int64_t id, std::string_view name) {
  out += "<th data-col-id=\"";
  html::appendInt(out, id);
  out += "\"><div class=\"flex\"><input name=\"col_name\" hx-vals=\"{&#34;col_id&#34;:";
  html::appendInt(out, id);
  out += "}\" value=\"";
  appendEscaped(out, name);
  // A button of its own deletes the column, after asking: a Shift+click on
  // the header deleted it at once, and Shift+click is how a selection of
  // the name's text grows. index.js asks (htmx:confirm), naming the column
  // as it is named now; an hx-confirm here would ask a second time.
  out +=
      "\" hx-post=\"/rename-column\" hx-swap=\"none\"><button class=\"delete is-small "
      "extra-col-delete\" hx-post=\"/delete-column\" hx-vals=\"{&#34;col_id&#34;:";
  html::appendInt(out, id);
  out +=
      "}\" aria-label=\"Delete this column\" title=\"Delete this column and its formulas\">"
      "</button></div></th>";
}

void tableCell(std::string& out, std::string_view tableName, const Column& col, int64_t row,
               const Cell& cell, const std::optional<std::string>& err) {
  appendTableCell(out, makeCellTemplate(tableName, col), row, cell, err.has_value());
}

void extraCell(std::string& out, int64_t colId, int64_t j, const SheetCell& cell) {
  out += cell.notNull ? "<td class=\"\">" : "<td class=\"is-null\">";
  out +=
      "<form class=\"flex extra-cell\" onsubmit=\"event.preventDefault()\" "
      "hx-trigger=\"click[ctrlKey]\" hx-vals=\"{&#34;col_id&#34;:";
  html::appendInt(out, colId);
  out += ",&#34;j&#34;:";
  html::appendInt(out, j);
  out +=
      "}\" hx-post=\"/fill-column-down\">"
      "<input name=\"formula\" class=\"extra-cell-formula hide\" value=\"";
  appendEscaped(out, cell.formula);
  out +=
      "\" hx-trigger=\"change\" hx-post=\"/set-extra-cell\" hx-target=\"closest td\" "
      "hx-target-400=\"next .has-text-danger\" hx-swap=\"outerHTML\" size=\"";
  // Bytes, not characters; an empty field still needs a width.
  html::appendInt(out, cell.formula.empty() ? 1 : static_cast<int64_t>(cell.formula.size()));
  out += "\"><span class=\"extra-cell-value\"";
  if (!cell.error.empty()) {
    // The code in the cell, the words on hover, as spreadsheets show errors.
    out += " title=\"";
    appendEscaped(out, cell.error);
    out += '"';
  }
  out += '>';
  appendEscaped(out, cell.value);
  out += "</span><span class=\"has-text-danger hide\"></span></form></td>";
}

namespace {

// The new-row form's field for `col` of `table`, dressed by type as the
// grid's cells are once reached (cells.js): a checkbox (index.js keeps its
// hidden field), the browser's date and time fields, a select of an enum's
// labels. Its placeholder says what an empty field means: the column's
// default, or that the column needs a value; a column a join fills from its
// row says so on hover.
void newRowField(std::string& out, std::string_view table, const Column& col, bool filledByJoin) {
  auto name = [&] {
    out += " name=\"";
    appendEscaped(out, columnFieldName("column-", table, col.name));
    out += '"';
  };
  const bool required = col.required() && !filledByJoin;
  // A checkbox shows no placeholder: its title says it.
  auto marks = [&](bool box = false) {
    if (filledByJoin) {
      out += " title=\"Filled in from the row it refers to, when the new row has one\"";
    } else if (required) {
      out += box ? " aria-required=\"true\" title=\"required: click for true, again for false\""
                 : " aria-required=\"true\" placeholder=\"required\"";
    } else if (col.hasDefault) {
      out += box ? " title=\"default unless clicked\"" : " placeholder=\"default\"";
    }
  };
  out += required ? "<td style=\"border-bottom: none\" class=\"is-required\">"
                  : "<td style=\"border-bottom: none\">";
  if (!col.enumLabels.empty()) {
    out += "<select";
    name();
    marks();
    out += "><option value=\"\">";
    out += required ? "(required)" : col.hasDefault ? "(default)" : "";
    out += "</option>";
    for (const auto& label : col.enumLabels) {
      out += "<option>";
      appendEscaped(out, label);
      out += "</option>";
    }
    out += "</select></td>";
    return;
  }
  if (col.dataType == "boolean") {
    // Neither true nor false until clicked: an untouched box gives no value.
    out += "<input type=\"checkbox\" class=\"new-row-check\"";
    marks(/*box=*/true);
    out += "><input type=\"hidden\"";
    name();
    out += " value=\"\"></td>";
    return;
  }
  out += "<input";
  name();
  if (col.dataType == "date") {
    out += " type=\"date\"";
  } else if (col.dataType == "time without time zone") {
    out += " type=\"time\" step=\"1\"";
  } else if (col.dataType.starts_with("timestamp")) {
    out += " type=\"datetime-local\" step=\"1\"";
  } else if (isNumber(col)) {
    out += " inputmode=\"decimal\" class=\"is-number\"";
  }
  marks();
  out += "></td>";
}

}  // namespace

void newRow(std::string& out, const std::vector<std::string>& tableNames,
            std::string_view tableName, const std::vector<std::vector<Column>>& cols,
            int64_t numCols, const std::vector<Cell>& cells, int64_t rowIndex,
            const std::set<std::string>& filledByJoins) {
  out += "<tr id=\"new-row\">";
  const size_t numGroups = std::min(cols.size(), tableNames.size());
  for (size_t k = 0; k < numGroups; ++k) {
    const std::string& table = tableNames[k];
    const bool fixed = table == tableName && !cells.empty();
    for (size_t j = 0; j < cols[k].size(); ++j) {
      if (!cols[k][j].takesNewRows()) {
        // Nothing can be added to this table here: no field for it.
        out += "<td style=\"border-bottom: none\" class=\"read-only\"></td>";
      } else if (fixed) {
        const Cell& cell = j < cells.size() ? cells[j] : kNullCell;
        out += cell.notNull ? "<td style=\"border-bottom: none\" class=\"\"><span>"
                            : "<td style=\"border-bottom: none\" class=\"is-null\"><span>";
        appendEscaped(out, cell.value);
        out += "</span></td>";
      } else {
        newRowField(out, table, cols[k][j], filledByJoins.contains(table + " " + cols[k][j].name));
      }
    }
  }
  out += "</tr><tr id=\"new-row-err-container\" class=\"has-scrolling-content\"><td colspan=\"";
  html::appendInt(out, numCols);
  out +=
      "\" class=\"has-scrolling-content\" style=\"border-top: none\">"
      "<div class=\"flex center scrolling-content-container\">"
      "<button hx-post=\"/add-row\" hx-include=\"[name=sheet_id],#new-row,tr[data-row=&#34;";
  html::appendInt(out, rowIndex);
  out += "&#34;] [data-table=&#34;";
  appendEscaped(out, tableName);
  // Enter in a field adds the row, Esc or Cancel gives it up (index.js).
  out +=
      "&#34;][name^=pk-]\" hx-target-400=\"#new-row-err\" class=\"button is-light\">Add</button>"
      "<button class=\"button is-white new-row-cancel\" type=\"button\">Cancel</button>"
      "<span id=\"new-row-err\"></span></div></td></tr>";
}

}  // namespace dbsheet::views
