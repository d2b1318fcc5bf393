// The example schema "test": customers, orders, products and the products
// of each order, rebuilt with the same ids on every run of
// --create-example-tables. Other schemas are never touched.
#pragma once

namespace dbsheet::db {
class Tx;
}

namespace dbsheet {

// Creates the example tables in `tx`, discarding earlier ones and the
// sheets built on them. The catalog is read again after `tx` commits
// (loadSheets does), since other connections see the tables only then.
void setupTablesDB(db::Tx& tx);
// Inserts the example rows. Runs right after setupTablesDB.
void loadExampleData(db::Tx& tx);
void teardownTablesDB(db::Tx& tx);

}  // namespace dbsheet
