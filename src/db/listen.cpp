// The listening thread owns its libpq connection outright: it connects,
// sends LISTEN, then waits on the socket (poll, at most 250 ms at a time so
// that a stop is seen promptly) and hands each notification to its
// callback. A connection that fails (the server restarted, the network
// broke) is closed and made again with growing pauses; once it listens
// again the `reconnected` callback says that notifications may have been
// missed.
//
// The connection string is DBSHEET_LISTEN_URL, else DATABASE_URL: a
// transaction-mode pooler would hand LISTEN to one server session and the
// waiting to another, so an operator who points DATABASE_URL at one sets
// DBSHEET_LISTEN_URL to the database itself. One who does not gets a
// connection that hears nothing. So once listening, the thread sends a
// probe through the pool and waits for it: unheard, it says so in the log
// and hearsNotifications() turns false, and the process's own changes
// reach its pages without the database (server/live.cpp).

#include "db/listen.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "db/arrays.h"
#include "db/connection.h"
#include "db/db.h"
#include "db/secrets.h"

namespace dbsheet::db {

namespace {

std::string listenConninfo() {
  const char* listen = std::getenv("DBSHEET_LISTEN_URL");
  if (listen && *listen) return listen;
  const char* url = std::getenv("DATABASE_URL");
  return url ? url : "";
}

void ignoreNotice(void*, const char*) {}

// A probe's payload starts so; no announcement does, and every listener
// drops all probes, its own once it has noted it.
constexpr std::string_view kProbePrefix = "probe ";
// How long a probe may take before the connection counts as deaf.
constexpr auto kProbeWait = std::chrono::seconds(3);
// After a probe could not be sent (the pool's database unreachable).
constexpr auto kProbeRetry = std::chrono::seconds(5);

}  // namespace

struct Listener::Impl {
  std::string channel;
  ListenCallbacks callbacks;
  std::chrono::milliseconds tickEvery;
  std::string conninfo = listenConninfo();

  std::atomic<bool> stopping{false};
  std::atomic<bool> up{false};
  // False once a probe went unheard; true again when one is heard.
  std::atomic<bool> hears{true};
  std::atomic<bool> known{false};  // a probe was heard or went unheard
  // The thread's own: the probe of this connection and when it went out.
  std::string probe;
  bool probeOut = false;
  bool probeAnswered = false;
  std::chrono::steady_clock::time_point probeAt;
  uint64_t probes = 0;
  std::mutex mu;  // for the pauses between attempts
  std::condition_variable wake;
  PGconn* conn = nullptr;  // the thread's alone
  std::thread thread;

  void run(Listener& self) {
    auto pause = std::chrono::milliseconds(250);
    bool everListened = false;
    bool warned = false;
    while (!stopping) {
      if (!connect()) {
        if (!warned) logWarn("live: cannot listen for changes: {}; retrying", lastError());
        warned = true;
        close();
        sleepFor(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(5));
        continue;
      }
      pause = std::chrono::milliseconds(250);
      up = true;
      if (everListened || warned) {
        logf("live: listening again");
        if (callbacks.reconnected) callbacks.reconnected();
      }
      everListened = true;
      warned = false;
      serve(self);
      up = false;
      if (!stopping) {
        logWarn("live: listening connection lost: {}; reconnecting", lastError());
        warned = true;
      }
      close();
    }
    close();
  }

  bool connect() {
    // Named, so that an operator sees which session it is; a name in the
    // connection string wins.
    const char* keys[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {conninfo.c_str(), "dbsheet live", nullptr};
    conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) return false;
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    std::string sql = "LISTEN " + channel;
    PGresult* r = PQexec(conn, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }

  // Sends this connection's probe through the pool; after a failure, again
  // kProbeRetry later.
  void sendProbe() {
    const auto now = std::chrono::steady_clock::now();
    if (probeOut || now < probeAt) return;
    probe = std::string(kProbePrefix) + std::to_string(::getpid()) + "-" +
            std::to_string(++probes) + "-" + std::to_string(now.time_since_epoch().count());
    try {
      notify(channel, probe);
      probeOut = true;
      probeAnswered = false;
      probeAt = now;
    } catch (const std::exception& e) {
      logDebug("live: could not send the listening probe: {}", e.what());
      probeAt = now + kProbeRetry;
    }
  }

  void probeHeard() {
    probeAnswered = true;
    if (!hears.exchange(true)) logf("live: notifications reach this process again");
    known = true;
  }

  void probeUnheard() {
    probeAnswered = true;
    if (hears.exchange(false)) {
      logWarn(
          "live: this process does not hear the notifications it sends (DATABASE_URL names a "
          "pooler in transaction mode?); it passes its pages' changes to processes like it "
          "through the table gridmeta.notes, and sees other changes some seconds late. Set "
          "DBSHEET_LISTEN_URL to PostgreSQL itself");
    }
    known = true;
  }

  // Waits for notifications until the connection fails or the listener stops.
  void serve(Listener& self) {
    auto nextTick = std::chrono::steady_clock::now() + tickEvery;
    probeOut = false;
    probeAt = {};
    while (!stopping) {
      sendProbe();
      if (probeOut && !probeAnswered && std::chrono::steady_clock::now() - probeAt > kProbeWait) {
        probeUnheard();
      }
      pollfd p{PQsocket(conn), POLLIN, 0};
      if (p.fd < 0) return;
      int n = ::poll(&p, 1, 250);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && !PQconsumeInput(conn)) return;
      if (!deliver()) return;
      if (std::chrono::steady_clock::now() >= nextTick) {
        if (callbacks.tick) callbacks.tick(self);
        // The tick's statement may have read notifications along with its result.
        if (!deliver()) return;
        nextTick = std::chrono::steady_clock::now() + tickEvery;
      }
    }
  }

  bool deliver() {
    while (PGnotify* note = PQnotifies(conn)) {
      std::string payload = note->extra ? note->extra : "";
      PQfreemem(note);
      if (payload.starts_with(kProbePrefix)) {
        if (probeOut && payload == probe) probeHeard();
        continue;
      }
      if (callbacks.notified) callbacks.notified(payload);
    }
    return PQstatus(conn) == CONNECTION_OK;
  }

  std::string lastError() const {
    if (!conn) return "out of memory";
    return redact(firstLine(PQerrorMessage(conn)), conninfo);
  }

  void close() {
    if (conn) PQfinish(conn);
    conn = nullptr;
  }

  void sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    wake.wait_for(lock, d, [&] { return stopping.load(); });
  }
};

Listener::Listener(std::string channel, ListenCallbacks callbacks,
                   std::chrono::milliseconds tickEvery)
    : impl_(std::make_unique<Impl>()) {
  impl_->channel = std::move(channel);
  impl_->callbacks = std::move(callbacks);
  impl_->tickEvery = tickEvery;
  impl_->thread = std::thread([this] { impl_->run(*this); });
}

Listener::~Listener() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Listener::listening() const { return impl_->up; }

bool Listener::hearsNotifications() const { return impl_->hears; }

bool Listener::hearingKnown() const { return impl_->known; }

std::map<int64_t, int64_t> Listener::modificationCounts(const std::vector<int64_t>& oids,
                                                        bool withLiveTrigger) {
  std::map<int64_t, int64_t> out;
  if (oids.empty() || !impl_->conn) return out;
  const std::string list = formatIntArray(oids);
  const char* params[] = {list.c_str(), withLiveTrigger ? "t" : "f"};
  // A partitioned table has no counters of its own: its partitions' add up
  // (pg_partition_tree lists nothing for a plain table). A plain table with
  // the live trigger announces every change itself; a partitioned one's
  // trigger misses statements sent to a partition directly, so its
  // counters are still read.
  PGresult* r =
      PQexecParams(impl_->conn,
                   "SELECT p.oid::int8, sum(s.n_tup_ins + s.n_tup_upd + s.n_tup_del)::int8 "
                   "FROM unnest($1::oid[]) AS p(oid) "
                   "CROSS JOIN LATERAL (SELECT p.oid AS leaf UNION "
                   "  SELECT relid FROM pg_partition_tree(p.oid) WHERE isleaf) l "
                   "JOIN pg_stat_all_tables s ON s.relid = l.leaf "
                   "WHERE $2::bool OR NOT EXISTS (SELECT FROM pg_trigger t JOIN pg_class c "
                   "  ON c.oid = t.tgrelid "
                   "  WHERE t.tgrelid = p.oid AND t.tgname = 'dbsheet_live' AND c.relkind = 'r') "
                   "GROUP BY p.oid",
                   2, nullptr, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      out[std::strtoll(PQgetvalue(r, i, 0), nullptr, 10)] =
          std::strtoll(PQgetvalue(r, i, 1), nullptr, 10);
    }
  }
  PQclear(r);
  return out;
}

void notify(const std::string& channel, const std::string& payload) {
  exec("SELECT pg_notify($1, $2)", {channel, payload});
}

}  // namespace dbsheet::db
