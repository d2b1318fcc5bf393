// The hub between the listening connection and the open streams.
//
// Each stream is a record in one list under one mutex: its sheet, the oids
// of the tables that sheet shows, and the events waiting to go out (each
// name at most once: three edits in a burst are one fetch). The stream's
// HTTP worker waits on the hub's condition variable, at most 250 ms at a
// time, so that a drain or a stop ends it promptly. After a second of
// silence it writes a comment: a write is how a page that went away is
// noticed (the one after the page closed fails), and the stream's place
// under kMaxStreams must come free within a moment, not after a long
// keep-alive period, or a few reloads fill the cap. A comment is five bytes
// a second; the page ignores it.
//
// Announcing: a write's handler has committed by the time announce runs, so
// the notification follows its change and is never sent for a rollback. It
// names the sheet's tables as read after the write, which keeps every
// receiving stream's view of its own sheet's tables current without a read
// of its own. (The few microseconds between commit and NOTIFY are a window
// in which a crash loses the announcement; the next one, or a reload,
// catches up.)
//
// A process whose listening connection turns out to hear nothing (it goes
// through a pooler in transaction mode; db/listen.cpp finds out) passes its
// own announcements to its streams itself, and also writes them to the
// table gridmeta.notes, which every such process reads each second (Notes,
// below): processes that all reach the database through one pooler still
// hear each other within a second or two. What they cannot hear, changes
// announced by processes that do hear (they write no notes) and changes
// outside dbsheet, reaches them through the modification counters, their
// pages fetching them as "rows" rather than being shown the hint; for them
// the counters of tables with the live trigger are read as well.
//
// Outside changes: every 5 s, while any stream is open, the listening
// connection reads the modification counters of the tables shown. A table
// whose counter moved with no announcement of ours in the last 30 s (the
// counters trail commits by up to some ten seconds) was changed by someone
// else; its pages get "external" and show a hint instead of refetching. A
// plain table with the live trigger announces its changes itself and is
// not counted.

#include "server/live.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "db/db.h"
#include "db/listen.h"
#include "server/ops.h"
#include "sheets/sheets.h"

namespace dbsheet::server::live {

namespace {

constexpr const char* kChannel = "dbsheet_live";
constexpr auto kWait = std::chrono::milliseconds(250);
constexpr auto kKeepAlive = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kCounterTick = std::chrono::seconds(5);
constexpr auto kOwnChangeWindow = std::chrono::seconds(30);
// How long an own announcement passed on at once may still come back heard.
constexpr auto kEchoWait = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

struct Stream {
  int64_t sheet = 0;
  std::string page;  // its live_page: what it wrote itself is not sent back
  std::set<int64_t> oids;
  std::vector<std::string> pending;  // event data, each at most once
  bool ended = false;                // stop() was called
};

void push(Stream& s, const char* event) {
  if (std::find(s.pending.begin(), s.pending.end(), event) == s.pending.end()) {
    s.pending.emplace_back(event);
  }
}

bool intersects(const std::set<int64_t>& a, const std::vector<int64_t>& b) {
  return std::any_of(b.begin(), b.end(), [&](int64_t x) { return a.count(x) > 0; });
}

class Hub {
 public:
  std::shared_ptr<Stream> open(int64_t sheet, std::string page, std::vector<int64_t> oids) {
    std::lock_guard lock(mu_);
    if (stopped_ || streams_.size() >= kMaxStreams) return nullptr;
    auto s = std::make_shared<Stream>();
    s->sheet = sheet;
    s->page = std::move(page);
    s->oids.insert(oids.begin(), oids.end());
    streams_.push_back(s);
    return s;
  }

  void close(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    streams_.remove(s);
  }

  // Waits up to kWait for events; false once the stream is to end.
  bool wait(Stream& s, std::vector<std::string>& out) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return !s.pending.empty() || s.ended; });
    out.swap(s.pending);
    s.pending.clear();
    return !s.ended && !ops::draining();
  }

  void notified(const std::string& payload) {
    auto note = parseNote(payload);
    if (!note) return;
    std::lock_guard lock(mu_);
    ++generation_;
    if (note->kind == Note::Kind::kRows) {
      const auto now = Clock::now();
      for (int64_t oid : note->oids) ownChange_[oid] = now;
    }
    for (auto& s : streams_) {
      if (s->sheet == note->sheet) {
        s->oids = std::set<int64_t>(note->oids.begin(), note->oids.end());
        if (!note->page.empty() && s->page == note->page) continue;
        push(*s, note->kind == Note::Kind::kSheet ? "sheet" : "rows");
      } else if (note->kind == Note::Kind::kRows && intersects(s->oids, note->oids)) {
        push(*s, "rows");
      }
    }
    cv_.notify_all();
  }

  // An announcement about to be sent that this process passes to its pages
  // itself, while it may also come back through the listening connection:
  // then it is passed over once, if it comes within kEchoWait.
  void expectEcho(const std::string& payload) {
    std::lock_guard lock(mu_);
    dropStaleEchoes();
    echoes_.emplace_back(payload, Clock::now());
  }

  // What the listening connection heard.
  void heard(const std::string& payload) {
    {
      std::lock_guard lock(mu_);
      dropStaleEchoes();
      auto it = std::find_if(echoes_.begin(), echoes_.end(),
                             [&](const auto& e) { return e.first == payload; });
      if (it != echoes_.end()) {
        echoes_.erase(it);
        return;
      }
    }
    notified(payload);
  }

  void reconnected() {
    std::lock_guard lock(mu_);
    ++generation_;
    for (auto& s : streams_) push(*s, "refresh");
    cv_.notify_all();
  }

  // On the listener's thread, every kTick: the counters of the tables
  // shown, every kCounterTick.
  void tick(db::Listener& listener) {
    const auto start = Clock::now();
    if (start < nextCounters_) return;
    nextCounters_ = start + kCounterTick;
    const bool hears = listener.hearsNotifications();
    std::vector<int64_t> watched;
    {
      std::lock_guard lock(mu_);
      std::set<int64_t> all;
      for (auto& s : streams_) all.insert(s->oids.begin(), s->oids.end());
      watched.assign(all.begin(), all.end());
      if (watched.empty()) {
        counters_.clear();
        return;
      }
    }
    // Tables with the live trigger announce their changes, but only to
    // processes that hear.
    auto counts = listener.modificationCounts(watched, /*withLiveTrigger=*/!hears);
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::set<int64_t> moved;
    for (auto& [oid, count] : counts) {
      auto seen = counters_.find(oid);
      if (seen != counters_.end() && seen->second != count) {
        auto own = ownChange_.find(oid);
        if (own == ownChange_.end() || now - own->second > kOwnChangeWindow) moved.insert(oid);
      }
    }
    counters_ = std::move(counts);
    std::erase_if(ownChange_, [&](auto& e) { return now - e.second > kOwnChangeWindow; });
    if (moved.empty()) return;
    // A process that cannot hear the others' announcements sees their
    // changes only here: most of them are dbsheet's own, so its pages fetch
    // them as they would an announced change.
    const char* event = hears ? "external" : "rows";
    ++generation_;
    for (auto& s : streams_) {
      if (intersects(s->oids, std::vector<int64_t>(moved.begin(), moved.end()))) {
        push(*s, event);
      }
    }
    cv_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& s : streams_) s->ended = true;
    cv_.notify_all();
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  // Moved before the streams hear of the change it stands for.
  uint64_t generation() const { return generation_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Stream>> streams_;
  std::map<int64_t, int64_t> counters_;             // oid -> rows changed, as last read
  std::map<int64_t, Clock::time_point> ownChange_;  // oid -> our last announcement
  // Own announcements passed on before they could be heard, with when.
  std::vector<std::pair<std::string, Clock::time_point>> echoes_;
  bool stopped_ = false;
  std::atomic<uint64_t> generation_{0};  // changes heard of
  Clock::time_point nextCounters_;       // the listener's thread alone

  void dropStaleEchoes() {
    const auto now = Clock::now();
    std::erase_if(echoes_, [&](const auto& e) { return now - e.second > kEchoWait; });
  }
};

Hub& hub() {
  static Hub* h = new Hub;  // streams may outlive main's locals
  return *h;
}

// Announcements kept in a table, for processes that cannot hear them. The
// table is made by the first process that needs it. A note's time is taken
// as it is inserted (one autocommit statement, committed within
// milliseconds), so a reader that reads again every second the notes of
// the 5 s before the newest it has seen misses none that commits in time;
// it remembers their ids so as to pass each on once. Notes older than a
// minute are deleted by whoever reads.
class Notes {
 public:
  // From a request's thread, as dbsheet's own role.
  void write(const std::string& payload) {
    if (!ensureTable()) return;
    db::OwnRole own;
    db::exec("INSERT INTO gridmeta.notes (origin, payload) VALUES ($1, $2)", {origin_, payload});
  }

  // From the listening thread, each second: the payloads other processes
  // wrote since the last call, while `wanted` (some page is open); notes
  // older than a minute go, either way. Empty when the table cannot be read.
  std::vector<std::string> read(bool wanted) {
    std::vector<std::string> out;
    if (!ensureTable()) return out;
    try {
      if (!wanted) {
        // The next page hears what happens from then on.
        newest_ = 0;
        seen_.clear();
      } else {
        auto r = db::exec(
            "SELECT id, origin, payload, (extract(epoch FROM at) * 1000000)::int8 "
            "FROM gridmeta.notes "
            "WHERE at > coalesce(to_timestamp(nullif($1::int8, 0)::float8 / 1000000), now()) "
            "  - interval '5 seconds' "
            "ORDER BY id",
            {newest_});
        for (size_t i = 0; i < r.size(); ++i) {
          const int64_t id = r.getInt(i, 0), at = r.getInt(i, 3);
          newest_ = std::max(newest_, at);
          if (!seen_.emplace(id, at).second || r.text(i, 1) == origin_) continue;
          out.emplace_back(r.text(i, 2));
        }
        std::erase_if(seen_, [&](auto& e) { return e.second < newest_ - 10'000'000; });
      }
      if (Clock::now() >= nextCleanup_) {
        nextCleanup_ = Clock::now() + std::chrono::minutes(1);
        db::exec("DELETE FROM gridmeta.notes WHERE at < now() - interval '1 minute'");
      }
      readFailed_ = false;
    } catch (const std::exception& e) {
      if (!readFailed_) logWarn("live: cannot read gridmeta.notes: {}", e.what());
      readFailed_ = true;
    }
    return out;
  }

 private:
  // True once the table exists; a failure to make it is said once.
  bool ensureTable() {
    std::lock_guard lock(mu_);
    if (made_) return true;
    if (failed_) return false;
    try {
      db::OwnRole own;
      db::Tx tx;
      // Processes going deaf together take turns.
      tx.exec("SELECT pg_advisory_xact_lock(hashtext('dbsheet.notes'))");
      tx.exec(
          "CREATE TABLE IF NOT EXISTS gridmeta.notes (id bigserial PRIMARY KEY, "
          "at timestamptz NOT NULL DEFAULT clock_timestamp(), origin text NOT NULL, "
          "payload text NOT NULL); "
          "CREATE INDEX IF NOT EXISTS notes_at ON gridmeta.notes (at); "
          "REVOKE ALL ON gridmeta.notes FROM PUBLIC");
      tx.commit();
      made_ = true;
    } catch (const std::exception& e) {
      failed_ = true;
      logWarn(
          "live: cannot make gridmeta.notes ({}); other processes' changes reach this one's "
          "pages only through the tables' counters",
          e.what());
    }
    return made_;
  }

  std::mutex mu_;
  bool made_ = false;
  bool failed_ = false;
  // This process among the writers: its notes are not read back.
  const std::string origin_ = [] {
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd());
  }();
  // The listening thread's alone.
  int64_t newest_ = 0;               // the newest note's time read, in µs since 1970
  std::map<int64_t, int64_t> seen_;  // ids read lately, with their times
  Clock::time_point nextCleanup_;
  bool readFailed_ = false;
};

Notes& notes() {
  static Notes* n = new Notes;
  return *n;
}

std::mutex listenerMu;
std::unique_ptr<db::Listener> listener;

enum class Hearing { kYes, kNo, kUnknown };

// Whether this process hears its own notifications. Unknown until its
// listening connection's first probe comes back or times out: 3 s after
// start through a transaction pooler, for as long as the connection cannot
// be made.
Hearing hearing() {
  std::lock_guard lock(listenerMu);
  if (!listener) return Hearing::kYes;
  if (!listener->hearingKnown()) return Hearing::kUnknown;
  return listener->hearsNotifications() ? Hearing::kYes : Hearing::kNo;
}

std::vector<int64_t> tablesOf(const Sheet& sheet) {
  std::set<int64_t> oids;
  if (sheet.table) oids.insert(sheet.table->oid());
  for (const auto& name : sheet.tableNames) {
    if (auto t = TableMap::find(name)) oids.insert(t->oid());
  }
  return {oids.begin(), oids.end()};
}

bool sendEvents(httplib::DataSink& sink, const std::vector<std::string>& events) {
  std::string out;
  for (auto& e : events) out += "event: change\ndata: " + e + "\n\n";
  return sink.write(out.data(), out.size());
}

}  // namespace

std::string formatNote(const Note& note) {
  std::string out(1, static_cast<char>(note.kind));
  out += ' ';
  out += std::to_string(note.sheet);
  out += ' ';
  for (size_t i = 0; i < note.oids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(note.oids[i]);
  }
  if (note.oids.empty()) out += '-';
  if (!note.page.empty()) {
    out += ' ';
    out += note.page;
  }
  return out;
}

std::optional<Note> parseNote(std::string_view payload) {
  if (payload.size() < 3 || payload[1] != ' ') return std::nullopt;
  Note note;
  if (payload[0] == 'r') {
    note.kind = Note::Kind::kRows;
  } else if (payload[0] == 's') {
    note.kind = Note::Kind::kSheet;
  } else {
    return std::nullopt;
  }
  payload.remove_prefix(2);
  auto space = payload.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<int64_t> {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
  };
  auto sheet = number(payload.substr(0, space));
  if (!sheet) return std::nullopt;
  note.sheet = *sheet;
  payload.remove_prefix(space + 1);
  if (auto last = payload.find(' '); last != std::string_view::npos) {
    note.page = payload.substr(last + 1);
    if (!validPage(note.page)) return std::nullopt;
    payload = payload.substr(0, last);
  }
  if (payload == "-") return note;
  if (payload.empty()) return std::nullopt;
  while (!payload.empty()) {
    auto comma = payload.find(',');
    auto oid = number(payload.substr(0, comma));
    if (!oid) return std::nullopt;
    note.oids.push_back(*oid);
    if (comma == std::string_view::npos) break;
    payload.remove_prefix(comma + 1);
    if (payload.empty()) return std::nullopt;
  }
  return note;
}

uint64_t generation() { return hub().generation(); }

bool validPage(std::string_view page) {
  return !page.empty() && page.size() <= 32 && std::all_of(page.begin(), page.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

void start() {
  std::lock_guard lock(listenerMu);
  db::ListenCallbacks callbacks;
  callbacks.notified = [](const std::string& payload) { hub().heard(payload); };
  callbacks.reconnected = [] { hub().reconnected(); };
  callbacks.tick = [](db::Listener& self) {
    if (!self.hearsNotifications()) {
      for (const auto& payload : notes().read(hub().size() > 0)) hub().notified(payload);
    }
    hub().tick(self);
  };
  listener = std::make_unique<db::Listener>(kChannel, std::move(callbacks), kTick);
}

void stop() {
  hub().stop();
  std::lock_guard lock(listenerMu);
  listener.reset();
}

void handleLive(Response& res, const Request& req) {
  if (ops::draining()) {
    res.status = 503;
    res.set_content("draining\n", "text/plain; charset=utf-8");
    return;
  }
  auto sheet = getSheet(req, true);
  if (!sheet) return writeError(res, sheet.error());
  std::string page = req.form.get("live_page");
  if (!validPage(page)) page.clear();
  auto stream = hub().open(sheet->id, std::move(page), tablesOf(*sheet));
  if (!stream) {
    logWarn("live: {} pages open already; refused another", kMaxStreams);
    res.status = 503;
    res.set_content("too many live pages\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  // A reverse proxy that buffers answers would hold events back.
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, started = false, quietSince = Clock::now()](size_t,
                                                           httplib::DataSink& sink) mutable {
        if (!started) {
          started = true;
          // A broken stream is retried after a second, not the browser's three.
          const std::string hello = "retry: 1000\n: live\n\n";
          return sink.write(hello.data(), hello.size());
        }
        std::vector<std::string> events;
        if (!hub().wait(*stream, events)) {
          sink.done();
          return true;
        }
        if (!events.empty()) {
          quietSince = Clock::now();
          return sendEvents(sink, events);
        }
        if (Clock::now() - quietSince >= kKeepAlive) {
          quietSince = Clock::now();
          return sink.write(":\n\n", 3);
        }
        return true;
      },
      [stream](bool) { hub().close(stream); });
}

void announce(const Request& req, const Response& res) {
  if (res.status < 200 || res.status >= 300) return;
  auto kind = changeOf(req);
  if (!kind) return;
  auto id = parseInt(req.form.get("sheet_id"));
  if (!id || *id <= 0) return;
  try {
    Note note{*kind, *id, {}, req.form.get("live_page")};
    if (!validPage(note.page)) note.page.clear();
    // Read after the write: the tables the sheet shows now. A deleted
    // sheet shows none.
    if (auto sheet = readSheet(*id)) note.oids = tablesOf(*sheet);
    const std::string payload = formatNote(note);
    // A listening connection that hears nothing (through a transaction
    // pooler) would leave even this process's pages unaware; processes
    // like it read the notes. Until that is known, the process does both
    // too, so that a change made in its first seconds is not lost.
    const Hearing h = hearing();
    if (h == Hearing::kUnknown) hub().expectEcho(payload);
    db::notify(kChannel, payload);
    if (h != Hearing::kYes) {
      hub().notified(payload);
      notes().write(payload);
    }
  } catch (const std::exception& e) {
    logWarn("live: could not announce {} on sheet {}: {}", req.path, *id, e.what());
  }
}

}  // namespace dbsheet::server::live
