// Soak: 8 clients for at least 20 seconds (DBSHEET_SOAK_SECONDS) against one
// server, mixing grid loads of shared and private sheets with cell edits,
// preference changes, extra columns and cells, and new rows. Each client
// writes only what it owns, so the last value it saw accepted is the value
// the database must hold at the end. Afterwards the server still answers
// and, when it was built with ThreadSanitizer, its log holds no report.
// Throughout, a live page is open on every sheet (an event stream that
// fetches the grid on each event, as live.js does): the streams stay open,
// hear of the changes and their fetches succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/harness.h"

using namespace testing_support;

namespace {

constexpr int kClients = 8;

int soakSeconds() {
  const char* v = std::getenv("DBSHEET_SOAK_SECONDS");
  int s = v ? std::atoi(v) : 0;
  return s > 0 ? s : 20;
}

struct Shared {
  int64_t id;
  std::string table;
  std::vector<std::string> columns;
};

// What one client had accepted, to compare with the database at the end.
struct Ledger {
  std::string lastStatus;                         // of its own order
  std::optional<std::pair<bool, bool>> lastPref;  // sorton, ascending
  int columnsAdded = 0;
  std::map<std::pair<int, int>, std::string> formulas;  // (i, j) -> formula
  std::vector<std::string> rowsAdded;                   // customer names
};

struct Tally {
  std::mutex mu;
  std::map<std::string, int> served;        // op -> successful answers
  std::map<std::string, int> notAvailable;  // op -> 501 answers
  std::vector<std::string> failures;        // unexpected answers, described
  void ok(const std::string& op) {
    std::lock_guard l(mu);
    ++served[op];
  }
  void bad(const std::string& op, const Reply& r) {
    std::lock_guard l(mu);
    if (r.status == 501) {
      ++notAvailable[op];
      return;
    }
    if (failures.size() < 20) {
      failures.push_back(op + " -> " + std::to_string(r.status) + " " +
                         (r.status == 0 ? r.error : r.body.substr(0, 200)));
    } else {
      failures.push_back("");
    }
  }
};

// One live page: its event stream on a thread of its own (detached: it ends
// with the server), and a grid fetch per event.
struct LivePage {
  std::atomic<int> events{0};
  std::atomic<int> failedFetches{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> opened{false};
};

std::shared_ptr<LivePage> openLivePage(Server& server, int64_t sheet) {
  // The stream's thread outlives this call: what it sets lives in the page.
  auto page = std::make_shared<LivePage>();
  std::thread([page, port = server.port(), sheet] {
    httplib::Client stream("127.0.0.1", port);
    httplib::Client grid("127.0.0.1", port);
    stream.set_read_timeout(120, 0);
    const std::string id = std::to_string(sheet);
    stream.Get("/live?sheet_id=" + id, [&](const char* data, size_t n) {
      page->opened = true;
      for (std::string_view text(data, n); text.find("data: ") != std::string_view::npos;
           text.remove_prefix(text.find("data: ") + 6)) {
        ++page->events;
        auto r = grid.Get("/table?sheet_id=" + id);
        if (!r || r->status != 200) ++page->failedFetches;
      }
      return true;
    });
    page->opened = true;
    page->ended = true;
  }).detach();
  while (!page->opened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return page;
}

TEST(Soak, EightClientsMixingReadsAndWrites) {
  Server server;
  std::vector<Shared> shared = {
      {server.createSheet("test.orders"), "test.orders", {"id", "total", "status", "customer_id"}},
      {server.createSheet("test.customers"), "test.customers", {"id", "name"}},
      {server.createSheet("test.products"), "test.products", {"id", "name", "price"}},
  };
  // Each client's own sheet, with two extra columns to write into.
  std::vector<int64_t> own;
  const char* ownTables[] = {"test.orders", "test.customers", "test.products"};
  for (int k = 0; k < kClients; ++k) {
    own.push_back(server.createSheet(ownTables[k % 3]));
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(server.post("/add-column", {{"sheet_id", std::to_string(own[k])}}).status, 200);
    }
  }
  // (sheet, column) pairs for preferences: one per client.
  std::vector<std::pair<const Shared*, std::string>> prefSlots;
  for (auto& s : shared) {
    for (auto& c : s.columns) prefSlots.emplace_back(&s, c);
  }
  ASSERT_GE(prefSlots.size(), static_cast<size_t>(kClients));

  std::vector<std::shared_ptr<LivePage>> livePages;
  for (auto& sh : shared) livePages.push_back(openLivePage(server, sh.id));
  for (int64_t id : own) livePages.push_back(openLivePage(server, id));

  Tally tally;
  std::atomic<int> sharedColumnsAdded{0};
  std::vector<Ledger> ledgers(kClients);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds());
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      std::mt19937 rng(1234 + k);
      Ledger& mine = ledgers[k];
      std::string ownId = std::to_string(own[k]);
      int n = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        ++n;
        int op = static_cast<int>(rng() % 100);
        if (op < 35) {  // grid load: a shared sheet, or another client's own sheet
          int64_t sheet = (op % 2) ? shared[rng() % shared.size()].id : own[rng() % own.size()];
          auto r = server.get("/table", {{"sheet_id", std::to_string(sheet)}});
          r.status == 200 ? tally.ok("grid") : tally.bad("grid", r);
        } else if (op < 50) {  // a cell of the client's own order
          std::string v = "s" + std::to_string(k) + "-" + std::to_string(n);
          auto r = server.post("/set-cell", {{"sheet_id", std::to_string(shared[0].id)},
                                             {"table_name", "test.orders"},
                                             {"col_name", "status"},
                                             {"value", v},
                                             {"row", "0"},
                                             {"pk-test.orders id", std::to_string(k + 1)}});
          bool ok = r.status == 200 && r.body.find(v) != std::string::npos &&
                    r.body.find("cell-refusal") == std::string::npos;
          if (ok) {
            mine.lastStatus = v;
            tally.ok("set-cell");
          } else {
            tally.bad("set-cell", r);
          }
        } else if (op < 62) {  // the client's own column preference
          auto& [sheet, column] = prefSlots[k];
          bool sortOn = rng() % 2, ascending = rng() % 2;
          auto r = server.post("/set-column-prefs", {{"sheet_id", std::to_string(sheet->id)},
                                                     {"table_name", sheet->table},
                                                     {"col_name", column},
                                                     {"hide", "false"},
                                                     {"sorton", sortOn ? "true" : "false"},
                                                     {"ascending", ascending ? "true" : "false"}});
          if (r.status == 200) {
            mine.lastPref = {sortOn, ascending};
            tally.ok("set-column-prefs");
          } else {
            tally.bad("set-column-prefs", r);
          }
        } else if (op < 66) {  // a further extra column on the own or a shared sheet
          bool onShared = op % 2;
          auto r = server.post("/add-column",
                               {{"sheet_id", onShared ? std::to_string(shared[2].id) : ownId}});
          if (r.status == 200) {
            onShared ? ++sharedColumnsAdded : ++mine.columnsAdded;
            tally.ok("add-column");
          } else {
            tally.bad("add-column", r);
          }
        } else if (op < 86) {  // an extra cell of the own sheet
          int i = static_cast<int>(rng() % 2), j = static_cast<int>(rng() % 7);
          std::string f = (n % 2) ? "=" + std::to_string(n) + "+" + std::to_string(k)
                                  : "v" + std::to_string(k) + "-" + std::to_string(n);
          auto r = server.post("/set-extra-cell", {{"sheet_id", ownId},
                                                   {"i", std::to_string(i)},
                                                   {"j", std::to_string(j)},
                                                   {"formula", f}});
          if (r.status == 200) {
            mine.formulas[{i, j}] = f;
            tally.ok("set-extra-cell");
          } else {
            tally.bad("set-extra-cell", r);
          }
        } else {  // a new customer through the shared customers sheet
          std::string name = "r" + std::to_string(k) + "-" + std::to_string(n);
          auto r = server.post("/add-row", {{"sheet_id", std::to_string(shared[1].id)},
                                            {"column-test.customers name", name}});
          if (r.status == 200) {
            mine.rowsAdded.push_back(name);
            tally.ok("add-row");
          } else {
            tally.bad("add-row", r);
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The server is still there and answers.
  ASSERT_TRUE(server.running()) << server.log().substr(0, 20000);
  EXPECT_EQ(server.get("/").status, 200);
  EXPECT_EQ(server.get("/table", {{"sheet_id", std::to_string(shared[0].id)}}).status, 200);

  // Every accepted edit is in the database.
  for (int k = 0; k < kClients; ++k) {
    auto& mine = ledgers[k];
    std::string ownId = std::to_string(own[k]);
    if (!mine.lastStatus.empty()) {
      EXPECT_EQ(*scalar("SELECT status FROM test.orders WHERE id = " + std::to_string(k + 1)),
                mine.lastStatus)
          << "client " << k;
    }
    if (mine.lastPref) {
      auto& [sheet, column] = prefSlots[k];
      auto got = scalar(
          "SELECT sorton::text || ',' || ascending::text FROM gridmeta.column_prefs "
          "WHERE sheet_id = $1 AND tablename = $2 AND columnname = $3",
          {sheet->id, sheet->table, column});
      EXPECT_EQ(got.value_or(""), std::string(mine.lastPref->first ? "true" : "false") + "," +
                                      (mine.lastPref->second ? "true" : "false"))
          << "client " << k;
    }
    EXPECT_EQ(*scalar("SELECT count(*)::text FROM gridmeta.sheetcols WHERE sheet_id = " + ownId),
              std::to_string(2 + mine.columnsAdded))
        << "client " << k;
    for (auto& [pos, formula] : mine.formulas) {
      auto got = scalar(
          "SELECT c.formula FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols s ON s.id = "
          "c.sheetcol_id WHERE s.sheet_id = $1 AND s.i = $2 AND c.j = $3",
          {own[k], static_cast<int64_t>(pos.first), static_cast<int64_t>(pos.second)});
      EXPECT_EQ(got.value_or("<none>"), formula)
          << "client " << k << " cell " << pos.first << "," << pos.second;
    }
    for (auto& name : mine.rowsAdded) {
      EXPECT_EQ(*scalar("SELECT count(*)::text FROM test.customers WHERE name = $1", {name}), "1")
          << "client " << k << " row " << name;
    }
  }

  EXPECT_EQ(*scalar("SELECT count(*)::text FROM gridmeta.sheetcols WHERE sheet_id = " +
                    std::to_string(shared[2].id)),
            std::to_string(sharedColumnsAdded.load()))
      << "extra columns added to the shared sheet";

  // Every live page is still open, heard of changes, and could fetch them.
  int liveEvents = 0;
  for (size_t i = 0; i < livePages.size(); ++i) {
    EXPECT_FALSE(livePages[i]->ended) << "live page " << i;
    EXPECT_GT(livePages[i]->events.load(), 0) << "live page " << i;
    EXPECT_EQ(livePages[i]->failedFetches.load(), 0) << "live page " << i;
    liveEvents += livePages[i]->events;
  }

  // No unexpected answer; no data race reported by a ThreadSanitizer build.
  int failures = static_cast<int>(tally.failures.size());
  for (auto& f : tally.failures) {
    if (!f.empty()) ADD_FAILURE() << "unexpected answer: " << f;
  }
  std::string log = server.log();
  EXPECT_EQ(log.find("WARNING: ThreadSanitizer"), std::string::npos)
      << log.substr(log.find("WARNING: ThreadSanitizer"), 20000);
  EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos);

  int total = 0;
  std::string byOp;
  for (auto& [op, count] : tally.served) {
    total += count;
    byOp += " " + op + "=" + std::to_string(count);
  }
  for (auto& [op, count] : tally.notAvailable) byOp += " " + op + "(501)=" + std::to_string(count);
  std::printf(
      "soak: %d clients, %.1f s, %d requests served (%.0f/s), %d unexpected;%s; %zu live pages "
      "heard %d events\n",
      kClients, seconds, total, total / seconds, failures, byOp.c_str(), livePages.size(),
      liveEvents);
}

}  // namespace
