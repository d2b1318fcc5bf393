// The live trigger: installed from the page on request, it makes changes
// made outside dbsheet (here a plain libpqxx connection, as psql would make
// them) reach open pages as "rows" events, without announcing dbsheet's own
// writes a second time; a role that may not add it is told so in words and
// nothing is left half-installed; it can be removed again.
#include "sheets/live_trigger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/live_stream.h"

using testing_support::Fields;
using testing_support::LiveStream;
using testing_support::scalar;
using testing_support::Server;

namespace {

using namespace std::chrono_literals;

Server& writer() {
  static Server s;
  return s;
}

Server& reader() {
  static Server s(std::vector<std::string>{});
  return s;
}

void run(const std::string& sql) { testing_support::column(sql); }

// A statement as another application sends it: its own session, no
// application name of dbsheet's.
void outside(const std::string& sql) {
  pqxx::connection c(testing_support::databaseURL());
  pqxx::work w(c);
  w.exec(sql);
  w.commit();
}

// Runs `sql` as the cluster's superuser on the test database (psql, peer
// authentication as the OS user that owns the cluster): the test's own role
// may not make tables it does not own.
void asSuperuser(const std::string& sql) {
  const std::string file = "/tmp/dbsheet-live-trigger-" + std::to_string(getpid()) + ".sql";
  std::ofstream(file) << "SET client_min_messages = warning;\n" << sql << "\n";
  const char* host = std::getenv("DBSHEET_PGHOST");
  const char* port = std::getenv("DBSHEET_PGPORT");
  const std::string cmd = std::string(geteuid() == 0 ? "runuser -u postgres -- " : "") +
                          "psql -X -q -v ON_ERROR_STOP=1 -h '" + (host ? host : "") + "' -p '" +
                          (port ? port : "") + "' -d '" + *scalar("SELECT current_database()") +
                          "' -f " + file + " >/dev/null";
  const int status = std::system(cmd.c_str());
  std::remove(file.c_str());
  ASSERT_EQ(status, 0) << "as the superuser: " << sql;
}

bool hasTrigger(const std::string& table) {
  return scalar(
             "SELECT count(*)::text FROM pg_trigger WHERE tgname = 'dbsheet_live' AND "
             "tgrelid = $1::regclass",
             {table}) == "1";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

testing_support::Reply change(const std::string& sheet, const std::string& action) {
  return writer().post("/live-trigger", {{"sheet_id", sheet}, {"do", action}});
}

// Waits long enough for a stray event to have come too, then takes them all.
std::vector<std::string> settled(LiveStream& stream) {
  std::this_thread::sleep_for(400ms);
  return stream.take();
}

TEST(LiveTrigger, OutsideChangesArriveLiveOnceInstalledAndStopOnceRemoved) {
  writer();
  run("CREATE TABLE public.watched (id int PRIMARY KEY, note text)");
  run("INSERT INTO public.watched VALUES (1, 'a'), (2, 'b')");
  const std::string sheet = std::to_string(writer().createSheet("public.watched"));

  // Until asked, nothing is installed: the dialog explains and offers.
  auto dialog = writer().get("/live-trigger", {{"sheet_id", sheet}});
  ASSERT_EQ(dialog.status, 200) << dialog.body;
  EXPECT_TRUE(contains(dialog.body, "<code>public.watched</code>: not installed")) << dialog.body;
  EXPECT_TRUE(contains(dialog.body, "value=\"install\""));
  EXPECT_FALSE(contains(dialog.body, "value=\"remove\""));
  EXPECT_FALSE(hasTrigger("public.watched"));

  auto done = change(sheet, "install");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(contains(done.body, "Added.")) << done.body;
  EXPECT_TRUE(contains(done.body, "<strong>installed</strong>"));
  EXPECT_TRUE(contains(done.body, "value=\"remove\""));
  EXPECT_TRUE(hasTrigger("public.watched"));
  // The page says where it applies (its note, written with the page or
  // asked for alone, and the dialog's out-of-band copy).
  auto note = writer().get("/live-trigger", {{"sheet_id", sheet}, {"part", "note"}});
  EXPECT_TRUE(contains(note.body, "Changes made outside dbsheet to public.watched show live"))
      << note.body;
  auto shown = writer().get("/", {{"sheet_id", sheet}});
  EXPECT_TRUE(contains(shown.body,
                       "<span id=\"live-note\" class=\"live-note\">Changes made outside "
                       "dbsheet to public.watched show live"))
      << shown.body;
  EXPECT_TRUE(contains(done.body, "id=\"live-note\" class=\"live-note\" hx-swap-oob=\"true\""));
  // Installing again changes nothing and fails nothing.
  EXPECT_TRUE(contains(change(sheet, "install").body, "Added."));

  LiveStream page(reader(), sheet, "pageO");
  LiveStream writingPage(writer(), sheet, "pageW");
  const std::vector<std::string> statements = {
      "UPDATE public.watched SET note = 'c' WHERE id = 1",
      "INSERT INTO public.watched VALUES (3, 'new')",
      "DELETE FROM public.watched WHERE id = 3",
      // A statement that changes no row is still a statement.
      "UPDATE public.watched SET note = 'x' WHERE false",
      "TRUNCATE public.watched",
  };
  for (const auto& sql : statements) {
    const auto t0 = std::chrono::steady_clock::now();
    outside(sql);
    EXPECT_TRUE(page.awaitEvent(2s)) << sql;
    std::printf("outside change to an open page: %lld ms (%s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()),
                sql.c_str());
    EXPECT_EQ(settled(page), std::vector<std::string>{"rows"}) << sql;
    EXPECT_EQ(writingPage.take(), std::vector<std::string>{"rows"}) << sql;
  }

  // dbsheet's own write is announced once, by dbsheet: the page that made
  // it hears nothing, the other page one event.
  run("INSERT INTO public.watched VALUES (1, 'a')");
  settled(page);
  writingPage.take();
  auto edit = writer().post("/set-cell", {{"sheet_id", sheet},
                                          {"row", "0"},
                                          {"table_name", "public.watched"},
                                          {"col_name", "note"},
                                          {"value", "edited"},
                                          {"pk-public.watched id", "1"},
                                          {"live_page", "pageW"}});
  ASSERT_LT(edit.status, 300) << edit.body;
  ASSERT_TRUE(page.awaitEvent(2s));
  EXPECT_EQ(settled(page), std::vector<std::string>{"rows"});
  EXPECT_EQ(writingPage.take(), std::vector<std::string>{});

  // Removed: the trigger is gone and outside changes no longer come as rows.
  auto removed = change(sheet, "remove");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(contains(removed.body, "Removed.")) << removed.body;
  EXPECT_FALSE(hasTrigger("public.watched"));
  EXPECT_TRUE(contains(removed.body, "<code>public.watched</code>: not installed"));
  outside("UPDATE public.watched SET note = 'd' WHERE id = 1");
  EXPECT_FALSE(page.awaitEvent(1s)) << "an event after removal";
  EXPECT_EQ(writer().post("/live-trigger", {{"sheet_id", sheet}, {"do", "drop"}}).status, 400);
}

// A sheet on the test role's own table joined to one it may write but not
// add triggers to: the refusal names that table in words, and the first
// table, which it could have changed alone, is left without the trigger.
TEST(LiveTrigger, ARoleWithoutThePrivilegeIsToldAndNothingIsHalfInstalled) {
  writer();
  const std::string me = *scalar("SELECT current_user");
  asSuperuser(
      "CREATE TABLE public.guarded (id int PRIMARY KEY, label text);"
      "GRANT SELECT, INSERT, UPDATE, DELETE, REFERENCES ON public.guarded TO \"" +
      me + "\";");
  run("CREATE TABLE public.mine (id int PRIMARY KEY, guarded_id int REFERENCES public.guarded)");
  // On its own table the role may: that also makes the function, whichever
  // test ran first.
  const std::string alone = std::to_string(writer().createSheet("public.mine"));
  ASSERT_TRUE(contains(change(alone, "install").body, "Added."));
  ASSERT_TRUE(contains(change(alone, "remove").body, "Removed."));
  const std::string sheet = std::to_string(writer().createSheet("public.mine"));
  auto joined = writer().post(
      "/modal", {{"sheet_id", sheet},
                 {"fkey-0", *scalar("SELECT oid::text FROM pg_constraint WHERE contype = 'f' AND "
                                    "conrelid = 'public.mine'::regclass")}});
  ASSERT_EQ(joined.status, 200) << joined.body;
  auto dialog = writer().get("/live-trigger", {{"sheet_id", sheet}});
  ASSERT_TRUE(contains(dialog.body, "<code>public.guarded</code>")) << dialog.body;

  auto refused = change(sheet, "install");
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_TRUE(contains(refused.body,
                       "You may not add a trigger to public.guarded: that takes the TRIGGER "
                       "privilege on it, which its owner has."))
      << refused.body;
  EXPECT_TRUE(contains(refused.body, "is-danger"));
  EXPECT_FALSE(hasTrigger("public.mine")) << "half-installed";
  EXPECT_FALSE(hasTrigger("public.guarded"));

  // Installed by the owner, it may be removed only by the owner.
  asSuperuser(
      "CREATE TRIGGER dbsheet_live AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON "
      "public.guarded FOR EACH STATEMENT EXECUTE FUNCTION gridmeta.live_notify()");
  auto kept = change(sheet, "remove");
  EXPECT_TRUE(contains(kept.body, "Only the owner of public.guarded may remove its trigger."))
      << kept.body;
  EXPECT_TRUE(hasTrigger("public.guarded"));
}

TEST(LiveTrigger, RefusalsInWords) {
  struct Case {
    dbsheet::LiveTriggerChange change;
    const char* sqlstate;
    const char* want;
  };
  using enum dbsheet::LiveTriggerChange;
  const std::array cases = {
      Case{kInstall, "42501",
           "You may not add a trigger to s.t: that takes the TRIGGER privilege on it, which its "
           "owner has."},
      Case{kRemove, "42501", "Only the owner of s.t may remove its trigger."},
      Case{kInstall, "55P03",
           "s.t is in use by a long transaction; nothing was changed. Try again later."},
      Case{kRemove, "XX000", "Could not remove the trigger from s.t: ERROR: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbsheet::liveTriggerRefusal(c.change, "s.t", c.sqlstate, "ERROR: boom"), c.want)
        << c.sqlstate;
  }
}

}  // namespace
