// One LISTEN connection per process, outside the pool: notifications are
// delivered only to a session that stays the same, which a pooled
// connection (or one through a transaction-mode pooler) does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dbsheet::db {

class Listener;

// What the listening thread calls. Every callback runs on that thread, one
// at a time; they must not block for long (notifications queue meanwhile).
struct ListenCallbacks {
  // One notification on the channel, with its payload.
  std::function<void(const std::string& payload)> notified;
  // The connection was made again after it had been lost: notifications
  // sent in between are gone.
  std::function<void()> reconnected;
  // About every `tickEvery` while connected; may read counters (below).
  std::function<void(Listener&)> tick;
};

class Listener {
 public:
  // Connects with DBSHEET_LISTEN_URL, or DATABASE_URL when that is unset
  // or empty, and listens on `channel` from a thread of its own. A failure
  // to connect is logged and retried (with growing pauses up to 5 s), never
  // thrown.
  Listener(std::string channel, ListenCallbacks callbacks,
           std::chrono::milliseconds tickEvery = std::chrono::seconds(10));
  // Stops the thread and closes the connection.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Rows inserted, updated and deleted in each of `oids` as the statistics
  // system has them now (reported by other sessions within a second or
  // so of their commit; at most some ten seconds when they go idle).
  // Relations without statistics (views) are absent, and so are plain
  // tables with the live trigger (sheets/live_trigger.h), which announce
  // their changes, unless `withLiveTrigger`. Only from `tick`; empty when
  // the statement fails.
  std::map<int64_t, int64_t> modificationCounts(const std::vector<int64_t>& oids,
                                                bool withLiveTrigger = false);

  // Connected and listening now.
  bool listening() const;
  // False while the connection does not hear what is sent on the channel
  // through the pool (notify): a probe sent once it listens went unheard
  // for 3 s, as through a pooler in transaction mode. Said in the log.
  bool hearsNotifications() const;
  // Whether that is known: a probe was heard, or went unheard, at least
  // once. Not before the connection listens and its first probe comes back
  // (within milliseconds) or times out (3 s).
  bool hearingKnown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The channel name is an identifier of the caller's choosing (no quoting
// is applied); sends `payload` on it at the end of the current
// autocommit statement, on a pooled connection.
void notify(const std::string& channel, const std::string& payload);

}  // namespace dbsheet::db
