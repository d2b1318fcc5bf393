// Concurrent row loads. In process: many threads load the rows of several
// sheets whose tables nobody has touched yet, so the first catalog reads of
// those tables race too, while others read the same tables' columns and
// keys directly (ThreadSanitizer watches this part). Over HTTP: many clients
// load the grids of several sheets from one server at once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <pqxx/pqxx>
#include <thread>

#include "db/catalog.h"
#include "db/db.h"
#include "sheets/example.h"
#include "sheets/joins.h"
#include "sheets/rows.h"
#include "sheets/sheets.h"
#include "support/harness.h"

namespace dbsheet {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 6;

// The example schema and the metadata tables in this process's test
// database, and the process's registries filled from it.
void prepare() {
  static bool done = [] {
    testing_support::databaseURL();  // creates the database and opens the handle
    prepareDatabase(ExampleTables::kRebuild);
    loadSheets();
    return true;
  }();
  (void)done;
}

std::string fkeyOid(const std::string& name) {
  return std::string(
      db::exec("SELECT oid::text FROM pg_constraint WHERE conname = $1", {name}).text(0, 0));
}

struct Expected {
  int64_t id;
  int64_t rows;
  size_t tables;
};

// Saves sheets without loading any table's constraints, so that the loads
// under test are the first users of the catalog.
std::vector<Expected> makeSheets() {
  struct Spec {
    std::string table;
    std::vector<std::string> joins;
    std::vector<std::string> tableNames;
    int64_t rows;
  };
  const std::vector<Spec> specs = {
      {"test.orders", {"orders_customer_id_fkey"}, {"test.orders", "test.customers"}, 12},
      {"test.customers", {"orders_customer_id_fkey"}, {"test.customers", "test.orders"}, 13},
      {"test.orders",
       {"orders_customer_id_fkey", "order_products_order_id_fkey"},
       {"test.orders", "test.customers", "test.order_products"},
       36},
      {"test.products", {}, {"test.products"}, 7},
  };
  std::vector<Expected> out;
  for (const auto& spec : specs) {
    Sheet s;
    s.table = TableMap::find(spec.table);
    for (auto& j : spec.joins) s.joinOids.push_back(std::stoll(fkeyOid(j)));
    s.tableNames = spec.tableNames;
    saveSheet(s);
    out.push_back({s.id, spec.rows, spec.tableNames.size()});
  }
  return out;
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override { prepare(); }
};

TEST_F(Concurrency, RowLoadsAndFirstCatalogReadsInProcess) {
  auto sheets = makeSheets();
  const std::vector<std::string> tables = {"test.orders", "test.customers", "test.order_products",
                                           "test.products"};
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const auto& e = sheets[(t + round) % sheets.size()];
        try {
          if (t % 4 == 3) {
            // Read the catalog records the loads are filling.
            auto table = TableMap::find(tables[(t + round) % tables.size()]);
            table->loadConstraints(nullptr);
            table->loadCols(nullptr);
            if (table->cols().empty()) ++failures;
            (void)table->fkeys();
            (void)table->hasPrimaryKey();
            continue;
          }
          Sheet copy = readSheet(e.id).value();
          auto loaded = loadRows(copy, 100, 0);
          auto cols = orderedCols(copy);
          if (!loaded || copy.rowCount != e.rows || copy.tableNames.size() != e.tables ||
              cols.size() != e.tables || joins(copy).size() != e.tables - 1) {
            ++failures;
            continue;
          }
          for (size_t i = 0; i < cols.size(); ++i) {
            for (size_t c = 0; c < cols[i].size(); ++c) {
              if (copy.cells[i][c].size() != static_cast<size_t>(e.rows)) ++failures;
            }
          }
        } catch (const std::exception& ex) {
          ADD_FAILURE() << ex.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every table's keys were read exactly once and agree.
  EXPECT_EQ(TableMap::find("test.orders")->fkeys().size(), 2u);
  EXPECT_EQ(TableMap::find("test.customers")->fkeys().size(), 1u);
  EXPECT_TRUE(TableMap::find("test.orders")->cols().at("id").isPrimaryKey);
}

// ---- over HTTP ----

TEST_F(Concurrency, ManyClientsLoadGridsAtOnce) {
  auto sheets = makeSheets();
  testing_support::Server server(std::vector<std::string>{});

  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(30, 0);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const auto& e = sheets[(t + round) % sheets.size()];
        std::string query = "?sheet_id=" + std::to_string(e.id);
        auto path = round % 3 == 2 ? "/modal" + query + "&add_join=" : "/table" + query;
        auto r = client.Get(path.c_str());
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        if (path.rfind("/table", 0) == 0) {
          size_t rows = 0;
          for (auto at = r->body.find("<tr class=\"body-row\""); at != std::string::npos;
               at = r->body.find("<tr class=\"body-row\"", at + 1)) {
            ++rows;
          }
          if (rows != static_cast<size_t>(e.rows)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << server.log();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.log().find("ThreadSanitizer"), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find("request failed"), std::string::npos) << server.log();
}

// A burst of requests is answered in full, but only a fixed number run at
// once: each running one holds a database session, and a database allows
// only so many. Held up by a lock on their table, the rest wait their turn.
TEST_F(Concurrency, ABurstRunsBoundedlyManyRequestsAtOnce) {
  db::exec("CREATE TABLE IF NOT EXISTS test.held (id int PRIMARY KEY)");
  testing_support::Server server(std::vector<std::string>{});
  const int64_t sheet = server.createSheet("test.held");

  pqxx::connection holder(testing_support::databaseURL());
  pqxx::work lock(holder);
  lock.exec("LOCK TABLE test.held IN ACCESS EXCLUSIVE MODE");

  constexpr int kClients = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(60, 0);
      auto r = client.Get(("/table?sheet_id=" + std::to_string(sheet)).c_str());
      if (r && r->status == 200) ++ok;
    });
  }
  // Wait until the waiting stops growing, then count the sessions blocked
  // on the lock: one per running request.
  auto blocked = [] {
    return std::stoi(
        std::string(db::exec("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                             "'test.held'::regclass")
                        .text(0, 0)));
  };
  int seen = 0;
  for (int stable = 0, tries = 0; stable < 10 && tries < 400; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int now = blocked();
    stable = now == seen ? stable + 1 : 0;
    seen = now;
  }
  EXPECT_GT(seen, 0);
  EXPECT_LE(seen, 16);
  lock.commit();
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients) << server.log();
}

}  // namespace
}  // namespace dbsheet
