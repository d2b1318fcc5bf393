// Live pages of processes whose listening connection goes through PgBouncer
// in transaction mode (DBSHEET_LISTEN_URL unset), which hears nothing: each
// process says so in its log, its own changes reach its pages at once, and
// another process's, the sheet's own included, through the notes table
// within a couple of seconds. Outside changes to a table with the live
// trigger, whose announcements they cannot hear either, reach them through
// the table's counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/deployment.h"

namespace scale {
namespace {

using namespace std::chrono_literals;

// A page's event stream: the data of each "change" event, read on a
// thread of its own until the server ends the stream or the test is over.
class Events {
 public:
  Events(int port, int64_t sheet, const std::string& page)
      : client_("127.0.0.1", port), reader_([this, sheet, page] {
          client_.set_read_timeout(60, 0);
          client_.Get("/live?sheet_id=" + std::to_string(sheet) + "&live_page=" + page,
                      [this](const char* data, size_t n) {
                        std::lock_guard lock(mu_);
                        text_.append(data, n);
                        cv_.notify_all();
                        return !done_.load();
                      });
        }) {}
  ~Events() {
    done_ = true;
    client_.stop();
    reader_.join();
  }

  // Waits up to `bound` for an event whose data is `want`; forgets what
  // came before it.
  bool await(const std::string& want, std::chrono::milliseconds bound) {
    const std::string line = "data: " + want + "\n";
    std::unique_lock lock(mu_);
    bool seen = cv_.wait_for(lock, bound, [&] { return text_.find(line) != std::string::npos; });
    if (seen) text_.erase(0, text_.find(line) + line.size());
    return seen;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

Fields edit(int64_t sheet, const std::string& value) {
  return {{"sheet_id", std::to_string(sheet)},
          {"table_name", "scale.items"},
          {"col_name", "val"},
          {"row", "0"},
          {"value", value},
          {"pk-scale.items id", "1"}};
}

TEST(LiveThroughPooler, OwnChangesAtOnceOthersThroughNotes) {
  setenv("SCALE_SERVER_ENV", "DBSHEET_LISTEN_URL=", 1);
  Deployment d(itemsSchema(10), 2);
  unsetenv("SCALE_SERVER_ENV");
  const int one = d.serverPorts()[0], two = d.serverPorts()[1];
  const int64_t sheet = createSheet(one, "scale.items");
  Events events(one, sheet, "pageA");
  // The probe goes unheard for 3 s.
  std::this_thread::sleep_for(4s);
  for (int n = 1; n <= 2; ++n) {
    EXPECT_NE(d.serverLog(n).find("does not hear the notifications it sends"), std::string::npos)
        << d.serverLog(n);
  }

  ASSERT_EQ(post(two, "/set-cell", edit(sheet, "from two")).status, 200);
  EXPECT_TRUE(events.await("rows", 3s)) << d.serverLog(1);
  ASSERT_EQ(
      post(two, "/set-name", {{"sheet_id", std::to_string(sheet)}, {"name", "Renamed"}}).status,
      200);
  EXPECT_TRUE(events.await("sheet", 3s)) << d.serverLog(1);

  // A table no dbsheet write touched: its counters are not taken for ours.
  const int64_t tags = createSheet(one, "scale.tags");
  ASSERT_EQ(
      post(one, "/live-trigger", {{"sheet_id", std::to_string(tags)}, {"do", "install"}}).status,
      200);
  Events onTags(two, tags, "pageB");
  // The first reading of the counters after the page opened is the baseline.
  std::this_thread::sleep_for(6s);
  d.query("UPDATE scale.tags SET tag = tag || '!' WHERE id = 1");
  EXPECT_TRUE(onTags.await("rows", 25s)) << d.serverLog(2);

  ASSERT_EQ(post(one, "/set-cell", edit(sheet, "from one")).status, 200);
  EXPECT_TRUE(events.await("rows", 2s)) << d.serverLog(1);
}

}  // namespace
}  // namespace scale
