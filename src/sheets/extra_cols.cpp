#include "sheets/extra_cols.h"

#include "sheets/sheets.h"

namespace dbsheet {
void loadExtraCols(Sheet& sheet) { SheetMap::store(sheet); }
}  // namespace dbsheet
