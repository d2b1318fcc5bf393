// Eight clients for fifteen seconds against three processes behind HAProxy
// (round robin: consecutive requests of one client reach different
// processes), through PgBouncer in transaction mode, doing what users do:
// grid loads, cell edits, extra columns added, renamed, deleted and given
// formulas, sheet renames, joins. Every acknowledged write (2xx) is
// recorded; afterwards the database must hold each of them, the metadata
// must be consistent, and the three processes must render the same grid.
//
// The workload is laid out so that the checks can be exact:
//   - each client edits only its own rows of scale.items, so a row's value
//     is the last one its client saw acknowledged;
//   - each client owns a sheet nobody else changes, and keeps a model of it
//     (extra columns in order, formula texts, name, join): the database must
//     equal the model, and every grid the client loads must show the
//     model's columns, whichever process answers;
//   - on the one sheet all clients change at once, a column's name is one of
//     the names acknowledged for it, the columns are the acknowledged adds
//     less the acknowledged deletes, and each client writes formulas to its
//     own row only.
// A 409 (the page was stale: the structure changed since) and a 4xx with a
// message are refusals, not faults, except on a client's own sheet, where
// its page cannot be stale except by its own acknowledged writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/deployment.h"

namespace scale {
namespace {

constexpr int kClients = 8;
constexpr int kItems = 64;             // eight rows per client
constexpr const char* kLimit = "100";  // the page holds every row
constexpr size_t kMaxCols = 5;         // past this, an add becomes a delete
constexpr auto kDuration = std::chrono::seconds(15);

// A sheet only one client changes, as its acknowledged writes made it.
struct OwnSheet {
  int64_t id = 0;
  std::string name;  // stored as "" until renamed
  std::vector<ExtraCol> cols;
  std::map<std::pair<int64_t, int64_t>, std::string> formulas;  // (column id, row) -> text
  std::vector<int64_t> joins;                                   // foreign-key oids
  std::optional<int64_t> version;
};

// The acknowledged writes of one client to the sheet every client changes.
struct SharedWrites {
  int adds = 0;
  std::set<int64_t> deleted;
  std::map<int64_t, std::set<std::string>> renames;  // column id -> names
  std::map<int64_t, std::string> formulas;           // column id -> text in this client's row
  std::set<std::string> names;
};

class Client {
 public:
  Client(int k, int port, int64_t shared, int64_t own, std::vector<int64_t> fkeys)
      : k_(k), port_(port), shared_(shared), fkeys_(std::move(fkeys)), rng_(k) {
    own_.id = own;
  }

  void run(std::chrono::steady_clock::time_point end) {
    using Op = void (Client::*)();
    static const std::pair<Op, int> ops[] = {
        {&Client::loadShared, 14},  {&Client::loadOwn, 10},      {&Client::editCell, 22},
        {&Client::nameShared, 4},   {&Client::addShared, 3},     {&Client::deleteShared, 2},
        {&Client::renameShared, 4}, {&Client::formulaShared, 5}, {&Client::addOwn, 6},
        {&Client::deleteOwn, 4},    {&Client::renameOwn, 6},     {&Client::formulaOwn, 8},
        {&Client::nameOwn, 3},      {&Client::joinOwn, 3}};
    int total = 0;
    for (auto& [_, weight] : ops) total += weight;
    loadShared();
    loadOwn();
    while (std::chrono::steady_clock::now() < end) {
      ++n_;
      int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
      for (auto& [op, weight] : ops) {
        if ((pick -= weight) < 0) {
          (this->*op)();
          break;
        }
      }
    }
  }

  const OwnSheet& own() const { return own_; }
  const SharedWrites& shared() const { return writes_; }
  const std::map<int, std::string>& lastValues() const { return lastValue_; }
  int failureCount() const { return failureCount_; }
  const std::vector<std::string>& failures() const { return failures_; }
  const std::map<std::string, int>& tally() const { return tally_; }

 private:
  // ---- the sheet every client changes ----

  void loadShared() {
    auto r = get(port_, "/table", {{"sheet_id", std::to_string(shared_)}, {"limit", kLimit}});
    count("load", r);
    if (r.status == 200) {
      page_ = parseGrid(r.body);
    } else {
      fail("load of the shared sheet: " + describe(r));
    }
  }

  void editCell() {
    const int id =
        k_ + 1 + kClients * std::uniform_int_distribution<int>(0, kItems / kClients - 1)(rng_);
    const std::string value = "k" + std::to_string(k_) + " #" + std::to_string(n_);
    auto r = writeShared("/set-cell", {{"table_name", "scale.items"},
                                       {"col_name", "val"},
                                       {"row", std::to_string(id - 1)},
                                       {"value", value},
                                       {"pk-scale.items id", std::to_string(id)}});
    if (classify(r) != Outcome::kAcknowledged) return;
    // A refused update still answers 200, with the reason beside the cell.
    if (r.body.find("cell-refusal") != std::string::npos) {
      return fail("edit of item " + std::to_string(id) + " marked failed: " + describe(r));
    }
    lastValue_[id] = value;
  }

  void nameShared() {
    const std::string name = "shared k" + std::to_string(k_) + " #" + std::to_string(n_);
    auto r = writeShared("/set-name", {{"name", name}});
    if (classify(r) == Outcome::kAcknowledged) writes_.names.insert(name);
  }

  void addShared() {
    if (page_.cols.size() >= kMaxCols) return deleteShared();
    auto r = writeShared("/add-column", {});
    if (classify(r) != Outcome::kAcknowledged) return;
    ++writes_.adds;
    page_ = parseGrid(r.body);
  }

  void deleteShared() {
    if (page_.cols.empty()) return addShared();
    const int64_t col = pick(page_.cols).id;
    auto r = writeShared("/delete-column", {{"col_id", std::to_string(col)}});
    if (classify(r) != Outcome::kAcknowledged) return;
    writes_.deleted.insert(col);
    page_ = parseGrid(r.body);
  }

  void renameShared() {
    if (page_.cols.empty()) return addShared();
    const int64_t col = pick(page_.cols).id;
    const std::string name = "k" + std::to_string(k_) + " r" + std::to_string(n_);
    auto r = writeShared("/rename-column", {{"col_id", std::to_string(col)}, {"col_name", name}});
    if (classify(r) == Outcome::kAcknowledged) writes_.renames[col].insert(name);
  }

  void formulaShared() {
    if (page_.cols.empty()) return addShared();
    const int64_t col = pick(page_.cols).id;
    const std::string formula = "=" + std::to_string(n_) + "*2";
    // Row k is this client's alone.
    auto r = writeShared(
        "/set-extra-cell",
        {{"col_id", std::to_string(col)}, {"j", std::to_string(k_)}, {"formula", formula}});
    if (classify(r) == Outcome::kAcknowledged) writes_.formulas[col] = formula;
  }

  // Sends a write to the shared sheet from the page last seen. A 409 brings
  // the fresh grid; the write is then sent once more from it, as a user
  // would after seeing the refreshed page.
  Reply writeShared(const std::string& path, const Fields& fields) {
    Reply r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Fields all = {{"sheet_id", std::to_string(shared_)}, {"limit", kLimit}};
      if (page_.version) all.emplace_back("version", std::to_string(*page_.version));
      all.insert(all.end(), fields.begin(), fields.end());
      r = post(port_, path, all);
      count(path, r);
      if (classify(r) == Outcome::kFailed) fail(path + " on the shared sheet: " + describe(r));
      if (r.status != 409) break;
      page_ = parseGrid(r.body);
    }
    return r;
  }

  // ---- the client's own sheet ----

  void loadOwn() {
    auto r = get(port_, "/table", {{"sheet_id", std::to_string(own_.id)}, {"limit", kLimit}});
    count("load", r);
    if (r.status != 200) return fail("load of own sheet: " + describe(r));
    expectModel("load", parseGrid(r.body));
  }

  void addOwn() {
    if (own_.cols.size() >= kMaxCols) return deleteOwn();
    auto r = writeOwn("/add-column", {});
    if (classify(r) != Outcome::kAcknowledged) return;
    auto g = parseGrid(r.body);
    std::vector<ExtraCol> added;
    for (auto& c : g.cols) {
      if (std::find(own_.cols.begin(), own_.cols.end(), c) == own_.cols.end()) added.push_back(c);
    }
    if (added.size() != 1) {
      fail("/add-column on own sheet: the answer shows " + std::to_string(added.size()) +
           " new columns, not 1: " + show(g.cols));
    }
    if (!added.empty()) own_.cols.push_back(added.back());
    expectModel("/add-column", g);
  }

  void deleteOwn() {
    if (own_.cols.empty()) return addOwn();
    const int64_t col = pick(own_.cols).id;
    auto r = writeOwn("/delete-column", {{"col_id", std::to_string(col)}});
    if (classify(r) != Outcome::kAcknowledged) return;
    std::erase_if(own_.cols, [col](const ExtraCol& c) { return c.id == col; });
    std::erase_if(own_.formulas, [col](const auto& f) { return f.first.first == col; });
    expectModel("/delete-column", parseGrid(r.body));
  }

  void renameOwn() {
    if (own_.cols.empty()) return addOwn();
    ExtraCol& col = pick(own_.cols);
    // Quotes, markup and a letter outside ASCII, to be escaped and back.
    const std::string name = "k" + std::to_string(k_) + " \"<é&>' " + std::to_string(n_);
    auto r = writeOwn("/rename-column", {{"col_id", std::to_string(col.id)}, {"col_name", name}});
    if (classify(r) == Outcome::kAcknowledged) col.name = name;
  }

  void formulaOwn() {
    if (own_.cols.empty()) return addOwn();
    const int64_t col = pick(own_.cols).id;
    const int64_t row = std::uniform_int_distribution<int64_t>(0, 9)(rng_);
    const std::string formula = "=" + std::to_string(n_) + "+" + std::to_string(k_);
    auto r = writeOwn(
        "/set-extra-cell",
        {{"col_id", std::to_string(col)}, {"j", std::to_string(row)}, {"formula", formula}});
    if (classify(r) == Outcome::kAcknowledged) own_.formulas[{col, row}] = formula;
  }

  void nameOwn() {
    const std::string name = "own k" + std::to_string(k_) + " #" + std::to_string(n_);
    auto r = writeOwn("/set-name", {{"name", name}});
    if (classify(r) == Outcome::kAcknowledged) own_.name = name;
  }

  void joinOwn() {
    // Join 0 switches between the two foreign keys of scale.items.
    const int64_t fkey = fkeys_[n_ % fkeys_.size()];
    auto r = writeOwn("/modal", {{"fkey-0", std::to_string(fkey)}});
    if (classify(r) == Outcome::kAcknowledged) own_.joins = {fkey};
  }

  // Sends a write to the client's own sheet. Only this client changes it, so
  // a refusal other than a 409 is a fault, and a 409 (the version moved on
  // by the client's own writes, which do not all answer with a grid) must
  // bring a grid that shows the model.
  Reply writeOwn(const std::string& path, const Fields& fields) {
    Reply r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Fields all = {{"sheet_id", std::to_string(own_.id)}, {"limit", kLimit}};
      if (own_.version) all.emplace_back("version", std::to_string(*own_.version));
      all.insert(all.end(), fields.begin(), fields.end());
      r = post(port_, path, all);
      count(path, r);
      if (r.status != 409) break;
      expectModel(path + " (409)", parseGrid(r.body));
    }
    if (classify(r) != Outcome::kAcknowledged) fail(path + " on own sheet: " + describe(r));
    return r;
  }

  // A grid of the own sheet must show exactly the acknowledged columns.
  void expectModel(const std::string& what, const GridState& g) {
    own_.version = g.version;
    if (g.cols != own_.cols) {
      fail(what + " of own sheet " + std::to_string(own_.id) + " shows columns " + show(g.cols) +
           ", the acknowledged writes make " + show(own_.cols));
      own_.cols = g.cols;  // report a divergence once, not at every later load
    }
  }

  // ---- bookkeeping ----

  template <typename T>
  T& pick(std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }

  void count(const std::string& what, const Reply& r) {
    ++tally_[what + " " + (r.status ? std::to_string(r.status) : "none")];
  }

  void fail(const std::string& what) {
    ++failureCount_;
    if (failures_.size() < 4) failures_.push_back("client " + std::to_string(k_) + ": " + what);
  }

  static std::string show(const std::vector<ExtraCol>& cols) {
    std::string out = "[";
    for (auto& c : cols) out += (out.size() > 1 ? ", " : "") + std::to_string(c.id) + ":" + c.name;
    return out + "]";
  }

  const int k_;
  const int port_;
  const int64_t shared_;
  const std::vector<int64_t> fkeys_;
  std::mt19937 rng_;
  int n_ = 0;  // requests so far: makes every written text unique

  GridState page_;  // the shared sheet as this client last saw it
  SharedWrites writes_;
  OwnSheet own_;
  std::map<int, std::string> lastValue_;  // item id -> last acknowledged value

  int failureCount_ = 0;
  std::vector<std::string> failures_;
  std::map<std::string, int> tally_;  // "path status" -> answers
};

std::string cols(const Deployment& d, int64_t sheet) {
  std::string out;
  for (auto& row : d.query("SELECT id, colname FROM gridmeta.sheetcols WHERE sheet_id = " +
                           std::to_string(sheet) + " ORDER BY i")) {
    out += (out.empty() ? "" : ", ") + row[0] + ":" + row[1];
  }
  return "[" + out + "]";
}

std::string showModel(const std::vector<ExtraCol>& model) {
  std::string out;
  for (auto& c : model) out += (out.empty() ? "" : ", ") + std::to_string(c.id) + ":" + c.name;
  return "[" + out + "]";
}

// Where two renderings of one grid first differ.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t from = i > 80 ? i - 80 : 0;
  return "at byte " + std::to_string(i) + ":\n  " + excerpt(a.substr(from, 200), 200) + "\n  " +
         excerpt(b.substr(from, 200), 200);
}

TEST(MixedWorkload, EveryAcknowledgedWriteStaysAndEveryProcessAgrees) {
  Deployment d(itemsSchema(kItems), 3);
  const int front = d.haproxyPort();
  const int64_t shared = createSheet(front, "scale.items");
  std::vector<int64_t> fkeys;
  for (auto& row : d.query("SELECT oid FROM pg_constraint WHERE contype = 'f' AND "
                           "conrelid = 'scale.items'::regclass ORDER BY conname")) {
    fkeys.push_back(std::stoll(row[0]));
  }
  ASSERT_EQ(fkeys.size(), 2u);

  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.push_back(
        std::make_unique<Client>(k, front, shared, createSheet(front, "scale.items"), fkeys));
  }
  const auto end = std::chrono::steady_clock::now() + kDuration;
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c, end] { c->run(end); });
  for (auto& t : threads) t.join();

  // ---- no request failed ----
  std::map<std::string, int> tally;
  int failures = 0;
  std::string sample;
  for (auto& c : clients) {
    for (auto& [what, count] : c->tally()) tally[what] += count;
    failures += c->failureCount();
    for (auto& f : c->failures()) sample += "  " + f + "\n";
  }
  std::string answers;
  for (auto& [what, count] : tally) answers += "  " + what + ": " + std::to_string(count) + "\n";
  EXPECT_EQ(failures, 0) << "answers:\n"
                         << answers << "first failures:\n"
                         << sample << d.failedRequestLog();

  // ---- every acknowledged cell edit is there ----
  std::map<int, std::string> stored;
  for (auto& row : d.query("SELECT id, val FROM scale.items")) stored[std::stoi(row[0])] = row[1];
  for (auto& c : clients) {
    for (auto& [id, value] : c->lastValues()) EXPECT_EQ(stored[id], value) << "item " << id;
  }

  // ---- every own sheet is what its client's acknowledged writes made ----
  for (size_t k = 0; k < clients.size(); ++k) {
    const OwnSheet& own = clients[k]->own();
    const std::string id = std::to_string(own.id);
    SCOPED_TRACE("own sheet " + id + " of client " + std::to_string(k));
    EXPECT_EQ(cols(d, own.id), showModel(own.cols));
    std::map<std::pair<int64_t, int64_t>, std::string> formulas;
    for (auto& row : d.query("SELECT c.sheetcol_id, c.j, c.formula FROM gridmeta.sheetcells c "
                             "JOIN gridmeta.sheetcols s ON s.id = c.sheetcol_id "
                             "WHERE s.sheet_id = " +
                             id)) {
      formulas[{std::stoll(row[0]), std::stoll(row[1])}] = row[2];
    }
    EXPECT_EQ(formulas, own.formulas);
    EXPECT_EQ(d.value("SELECT name FROM gridmeta.sheets WHERE id = " + id), own.name);
    std::string joins;
    for (auto oid : own.joins) joins += (joins.empty() ? "" : ",") + std::to_string(oid);
    EXPECT_EQ(d.value("SELECT coalesce(array_to_string(joinoids, ','), '') FROM gridmeta.sheets "
                      "WHERE id = " +
                      id),
              joins);
  }

  // ---- the shared sheet holds what was acknowledged, in every order ----
  {
    SCOPED_TRACE("shared sheet " + std::to_string(shared));
    std::set<std::string> names;
    std::set<int64_t> deleted;
    std::map<int64_t, std::set<std::string>> renames;
    int adds = 0;
    for (auto& c : clients) {
      names.insert(c->shared().names.begin(), c->shared().names.end());
      deleted.insert(c->shared().deleted.begin(), c->shared().deleted.end());
      for (auto& [col, n] : c->shared().renames) renames[col].insert(n.begin(), n.end());
      adds += c->shared().adds;
    }
    if (!names.empty()) {
      EXPECT_TRUE(names.count(
          d.value("SELECT name FROM gridmeta.sheets WHERE id = " + std::to_string(shared))))
          << "the name is none of the " << names.size() << " acknowledged";
    }
    auto rows = d.query("SELECT id, colname FROM gridmeta.sheetcols WHERE sheet_id = " +
                        std::to_string(shared) + " ORDER BY i");
    EXPECT_EQ(static_cast<int>(rows.size()), adds - static_cast<int>(deleted.size()))
        << adds << " adds and " << deleted.size()
        << " deletes acknowledged; stored: " << cols(d, shared);
    std::set<int64_t> present;
    for (auto& row : rows) {
      const int64_t col = std::stoll(row[0]);
      present.insert(col);
      EXPECT_FALSE(deleted.count(col)) << "column " << col << " was deleted";
      if (renames.count(col)) {
        EXPECT_TRUE(renames[col].count(row[1]))
            << "column " << col << " is named " << row[1] << ", none of its acknowledged names";
      }
    }
    for (size_t k = 0; k < clients.size(); ++k) {
      for (auto& [col, formula] : clients[k]->shared().formulas) {
        if (!present.count(col)) continue;
        auto got = d.query("SELECT formula FROM gridmeta.sheetcells WHERE sheetcol_id = " +
                           std::to_string(col) + " AND j = " + std::to_string(k));
        EXPECT_EQ(got.empty() ? "(none)" : got[0][0], formula) << "column " << col << ", row " << k;
      }
    }
  }

  // ---- the metadata is consistent ----
  EXPECT_EQ(d.query("SELECT sheet_id, array_agg(i ORDER BY i) FROM gridmeta.sheetcols "
                    "GROUP BY sheet_id HAVING min(i) <> 0 OR max(i) <> count(*) - 1 "
                    "OR count(DISTINCT i) <> count(*)"),
            std::vector<std::vector<std::string>>{})
      << "extra-column positions must be 0..n-1 on every sheet";
  EXPECT_EQ(d.value("SELECT count(*) FROM gridmeta.sheetcells c WHERE NOT EXISTS "
                    "(SELECT FROM gridmeta.sheetcols s WHERE s.id = c.sheetcol_id)"),
            "0")
      << "cells of no column";
  EXPECT_EQ(d.value("SELECT count(*) FROM gridmeta.sheetcols c WHERE NOT EXISTS "
                    "(SELECT FROM gridmeta.sheets s WHERE s.id = c.sheet_id)"),
            "0")
      << "columns of no sheet";

  // ---- every process renders the same grid, and it shows what is stored ----
  std::vector<int64_t> sheets = {shared};
  for (auto& c : clients) sheets.push_back(c->own().id);
  for (int64_t sheet : sheets) {
    std::vector<std::string> bodies;
    for (int port : d.serverPorts()) {
      auto r = get(port, "/table", {{"sheet_id", std::to_string(sheet)}, {"limit", kLimit}});
      EXPECT_EQ(r.status, 200) << "sheet " << sheet << " on port " << port << ": " << describe(r);
      bodies.push_back(r.body);
    }
    for (size_t p = 1; p < bodies.size(); ++p) {
      EXPECT_TRUE(bodies[p] == bodies[0])
          << "sheet " << sheet << ": process " << p + 1 << " renders another grid than process 1 "
          << firstDifference(bodies[0], bodies[p]);
    }
    EXPECT_EQ(showModel(parseGrid(bodies[0]).cols), cols(d, sheet)) << "sheet " << sheet;
  }
}

}  // namespace
}  // namespace scale
