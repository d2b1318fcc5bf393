/*
 * Rebuilds a small set of linked sample tables and fills them with fixed rows. Setup drops
 * whatever an earlier run left before creating the tables, and the load then relies on their fresh
 * id counters. Everything runs in the caller's transaction and nothing here commits it.
 */
#include "sheets/example.h"

#include "db/db.h"
#include "sheets/sheets.h"

namespace dbsheet {

void teardownTablesDB(db::Tx& tx) {
  tx.exec("DELETE FROM gridmeta.sheets WHERE schemaname='test'");
  // CASCADE also drops the foreign keys that point at a table, so customers can go before the
  // orders that reference it.
  tx.exec("DROP TABLE IF EXISTS test.customers CASCADE");
  tx.exec("DROP TABLE IF EXISTS test.orders CASCADE");
  tx.exec("DROP TABLE IF EXISTS test.products CASCADE");
  tx.exec("DROP TABLE IF EXISTS test.order_products CASCADE");
}

void setupTablesDB(db::Tx& tx) {
  // Must come before the teardown, whose DELETE fails if gridmeta.sheets does not exist.
  initSheetsTables(tx);
  teardownTablesDB(tx);
  tx.exec("CREATE SCHEMA IF NOT EXISTS test");
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS test.customers (
      id SERIAL PRIMARY KEY,
      name VARCHAR(255)
    ))sql");
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS test.orders (
      id SERIAL PRIMARY KEY,
      total DECIMAL,
      status VARCHAR(255),
      customer_id INT NOT NULL REFERENCES test.customers(id)
    ))sql");
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS test.products (
      id SERIAL PRIMARY KEY,
      name VARCHAR(255),
      price DECIMAL
    ))sql");
  tx.exec(R"sql(
    CREATE TABLE IF NOT EXISTS test.order_products (
      order_id INT NOT NULL REFERENCES test.orders(id),
      product_id INT NOT NULL REFERENCES test.products(id)
    ))sql");
}

void loadExampleData(db::Tx& tx) {
  tx.exec(
      "INSERT INTO test.customers (name) VALUES "
      "('Alice'), ('Bob'), ('Carol'), ('Dave'), ('Erin'), ('Frank'), ('Grace'), ('Heidi'), "
      "('Ivan')");
  // Customer ids are the SERIAL values of the insert above, 1 for Alice to 9 for Ivan; Erin (5)
  // has no order.
  tx.exec(
      "INSERT INTO test.orders (customer_id, total, status) VALUES "
      "(1, 123.45, 'unfilled'), (2, 2010.99, 'shipped'), (2, 15, 'delivered'), "
      "(3, 2000, 'unfilled'), (4, 349.21, 'shipped'), (4, 41.55, 'shipped'), "
      "(6, 0.99, 'delivered'), (6, 36.55, 'unfilled'), (7, 345.20, 'unfilled'), "
      "(7, 2225.76, 'shipped'), (8, 169.01, 'unfilled'), (9, 41.55, 'unfilled')");
  tx.exec(
      "INSERT INTO test.products (name, price) VALUES "
      "('ACME Widget', 123.45), ('Steel Bolt', 10), ('Chinese Five Spice', 5), "
      "('Candles', 2000), ('U-Turn Sign', 180.20), ('Pillow', 30.56), "
      "('Digital Download', 0.99)");
  // Each order's total equals the sum of its products' prices, though nothing enforces it: order 2
  // has products 2, 4 and 7, so 10 + 2000 + 0.99 = 2010.99.
  tx.exec(
      "INSERT INTO test.order_products (order_id, product_id) VALUES "
      "(1, 1), "
      "(2, 2), (2, 4), (2, 7), "
      "(3, 2), (3, 3), "
      "(4, 4), "
      "(5, 5), (5, 1), (5, 2), (5, 3), (5, 6), "
      "(6, 2), (6, 6), (6, 7), "
      "(7, 7), "
      "(8, 3), (8, 6), (8, 7), "
      "(9, 1), (9, 2), (9, 5), (9, 6), (9, 7), "
      "(10, 2), (10, 3), (10, 4), (10, 5), (10, 6), "
      "(11, 1), (11, 2), (11, 3), (11, 6), "
      "(12, 2), (12, 6), (12, 7)");
}

}  // namespace dbsheet
