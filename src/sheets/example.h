// The example schema "test": customers, orders, products and the products
// of each order, rebuilt with the same ids on every run of
// --create-example-tables. Other schemas are never touched.
#pragma once

namespace dbsheet {

// Creates the example tables, discarding earlier ones and the sheets built
// on them, then re-reads the catalog.
void SetupTablesDB();
// Inserts the example rows. Runs right after SetupTablesDB.
void LoadExampleData();
void teardownTablesDB();

}  // namespace dbsheet
