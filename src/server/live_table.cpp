// One render for many pages: when a change is announced, every open page of
// the sheet asks for its grid page at once (25 pages of one sheet on a
// process make 25 identical requests within a few milliseconds). Rendering
// each one queued them behind the handler slots, and the last page showed
// the change a second later; here the first request renders and the others
// with the same question wait for its answer and copy it.
//
// A render may be shared only by requests it is as fresh for as one of
// their own would be: same role (privileges and row-level security), same
// sheet, page size and first row, and no change heard of by this process
// since it began (live::generation(), which every notification, a
// reconnection and an outside change found by the counters move). The
// change a page was told of had been heard before the page was told, so a
// render begun after that includes it. A render is kept for at most a few
// seconds (the last ones stay in memory until the next request here looks
// in); a failed one is not shared (each request then renders its own).

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "db/db.h"
#include "server/live.h"

namespace dbsheet::server::live {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kKeep = std::chrono::seconds(3);
// A waiter whose render takes longer than this renders its own.
constexpr auto kWaitAtMost = std::chrono::seconds(10);
constexpr size_t kMaxRenders = 64;

struct Render {
  uint64_t generation = 0;
  Clock::time_point began;
  bool done = false;
  bool ok = false;
  int status = 0;
  std::string body;
  std::string contentType;
};

class Renders {
 public:
  // The render to wait for, or null when the caller is to render (and
  // then finish) the one returned in `mine`.
  std::shared_ptr<Render> join(const std::string& key, std::shared_ptr<Render>& mine) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    const uint64_t gen = generation();
    auto it = renders_.find(key);
    if (it != renders_.end() && it->second->generation == gen && now - it->second->began < kKeep &&
        (!it->second->done || it->second->ok)) {
      return it->second;
    }
    // A grid page may run to megabytes: none is kept past its use.
    std::erase_if(renders_, [&](auto& e) {
      return e.second->done && (now - e.second->began >= kKeep || e.second->generation != gen);
    });
    mine = std::make_shared<Render>();
    mine->generation = gen;
    mine->began = now;
    if (renders_.size() < kMaxRenders) renders_[key] = mine;
    return nullptr;
  }

  void finish(const std::shared_ptr<Render>& r, const Response* res) {
    std::lock_guard lock(mu_);
    r->done = true;
    if (res && res->status == 200) {
      r->ok = true;
      r->status = res->status;
      r->body = res->body;
      r->contentType = res->get_header_value("Content-Type");
    }
    cv_.notify_all();
  }

  // Waits for `r`; false when it failed or took too long.
  bool wait(const std::shared_ptr<Render>& r) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitAtMost, [&] { return r->done; }) && r->ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Render>> renders_;
};

Renders& renders() {
  static Renders* r = new Renders;  // requests may outlive main's locals
  return *r;
}

}  // namespace

void handleLiveTable(Response& res, const Request& req) {
  static const Handler render =
      withSheetAndLimit([](Sheet& sheet, int64_t limit, Response& out, const Request& r) {
        reRenderSheet(sheet, limit, out, r);
      });
  std::string key = db::actingRole();
  for (const char* field : {"sheet_id", "limit", "offset"}) {
    key += '\0';
    key += req.form.get(field);
  }
  std::shared_ptr<Render> mine;
  if (auto shared = renders().join(key, mine)) {
    if (renders().wait(shared)) {
      res.status = shared->status;
      res.body = shared->body;
      res.set_header("Content-Type", shared->contentType);
      return;
    }
    return render(res, req);
  }
  try {
    render(res, req);
  } catch (...) {
    renders().finish(mine, nullptr);
    throw;
  }
  renders().finish(mine, &res);
}

}  // namespace dbsheet::server::live
