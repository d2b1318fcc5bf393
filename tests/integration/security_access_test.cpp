// Who may do what, through HTTP against the real binary: roles with
// different grants (read-only, column-limited, full), a table with a
// row-level security policy, sessions shared by two processes, the sign-in
// throttle, the proxy mode and the listening address.
//
// dbsheet connects as a role of its own (svc) over TCP with a password, as
// it would in production; the users are roles granted to svc. Roles are
// cluster-wide, so their names carry this process's pid, and they are
// dropped at exit.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/harness.h"

using namespace testing_support;

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

const std::string& suffix() {
  static const std::string s = std::to_string(getpid());
  return s;
}
std::string role(const std::string& base) { return base + "_" + suffix(); }

// Every password is distinctive, so that a log line or an answer holding
// one is found.
std::string password(const std::string& base) { return "pw-" + base + "-Xq7zK9"; }

// Runs as the test's own role (the test database's owner) on it.
void run(const std::string& sql) { column(sql); }

// Roles belong to the whole cluster, and the test's own role may not make
// them: that runs as the cluster's superuser, the OS user that owns it
// ("postgres" when the tests run as root, as ./test does; the user itself
// otherwise), through psql and peer authentication, on database `db`.
void admin(const std::string& sql, const std::string& db = "postgres") {
  std::string file = "/tmp/dbsheet-access-" + suffix() + ".sql";
  {
    std::ofstream out(file);
    out << "SET client_min_messages = warning;\n" << sql << "\n";
  }
  chmod(file.c_str(), 0644);
  std::string host = std::getenv("DBSHEET_PGHOST") ? std::getenv("DBSHEET_PGHOST") : "";
  std::string port = std::getenv("DBSHEET_PGPORT") ? std::getenv("DBSHEET_PGPORT") : "";
  std::string cmd = std::string(geteuid() == 0 ? "runuser -u postgres -- " : "") +
                    "psql -X -q -v ON_ERROR_STOP=1 -h '" + host + "' -p '" + port + "' -d '" + db +
                    "' -f " + file + " >/dev/null";
  int status = std::system(cmd.c_str());
  std::remove(file.c_str());
  if (status != 0) throw std::runtime_error("as the cluster's superuser: " + sql);
}

std::string testDatabase() { return *scalar("SELECT current_database()"); }

struct Roles {
  Roles() {
    std::string sql;
    for (const char* r : {"svc", "reader", "clerk", "full", "outsider"}) {
      sql += "DROP ROLE IF EXISTS " + role(r) + "; CREATE ROLE " + role(r) + " LOGIN PASSWORD '" +
             password(r) + "';\n";
    }
    // The users dbsheet serves; outsider is not one of them.
    sql += "GRANT " + role("reader") + ", " + role("clerk") + ", " + role("full") + " TO " +
           role("svc") + ";\n";
    // The test reads what dbsheet keeps (gridmeta.sessions), and other
    // servers of this test connect as its own role to the same metadata.
    sql += "GRANT " + role("svc") + " TO \"" + *scalar("SELECT current_user") + "\";";
    admin(sql);
    run("GRANT CREATE, CONNECT ON DATABASE \"" + testDatabase() + "\" TO " + role("svc"));
    run("CREATE SCHEMA shop");
    run("CREATE TABLE shop.track (id int PRIMARY KEY, title text, price numeric)");
    run("INSERT INTO shop.track VALUES (1, 'Intro', 1.00), (2, 'Outro', 2.00)");
    run("CREATE TABLE shop.secret (id int PRIMARY KEY, code text)");
    run("INSERT INTO shop.secret VALUES (1, 'hidden-code')");
    run("CREATE TABLE shop.notes (id int PRIMARY KEY, owner text NOT NULL, body text)");
    run("INSERT INTO shop.notes VALUES (1, '" + role("reader") + "', 'reader-note'), (2, '" +
        role("full") + "', 'full-note')");
    run("ALTER TABLE shop.notes ENABLE ROW LEVEL SECURITY");
    run("CREATE POLICY own ON shop.notes USING (owner = current_user) "
        "WITH CHECK (owner = current_user)");
    run("GRANT USAGE ON SCHEMA shop TO " + role("reader") + ", " + role("clerk") + ", " +
        role("full"));
    run("GRANT SELECT ON shop.track, shop.notes TO " + role("reader"));
    run("GRANT UPDATE (body) ON shop.notes TO " + role("reader"));
    run("GRANT SELECT ON shop.track TO " + role("clerk"));
    run("GRANT UPDATE (title) ON shop.track TO " + role("clerk"));
    run("GRANT ALL ON shop.track, shop.secret, shop.notes TO " + role("full"));
    // Read column by column: what the catalog shows differs per role.
    run("CREATE TABLE shop.staff (id int PRIMARY KEY, name text, salary int)");
    run("INSERT INTO shop.staff VALUES (1, 'Ann', 5000)");
    run("GRANT SELECT (id, name) ON shop.staff TO " + role("clerk"));
    run("GRANT ALL ON shop.staff TO " + role("full"));
    // A trigger whose code tries to leave the user's role for dbsheet's.
    run("CREATE TABLE shop.stamped (id int PRIMARY KEY, title text, who text)");
    run("INSERT INTO shop.stamped VALUES (1, 'first', '')");
    run("CREATE FUNCTION shop.stamp() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RESET ROLE; NEW.who := current_user; RETURN NEW; END$$");
    run("CREATE TRIGGER stamp BEFORE UPDATE ON shop.stamped FOR EACH ROW "
        "EXECUTE FUNCTION shop.stamp()");
    run("GRANT ALL ON shop.stamped TO " + role("full"));
    // A trigger that changes a setting for the rest of the session.
    run("CREATE TABLE shop.dated (id int PRIMARY KEY, title text, day date)");
    run("INSERT INTO shop.dated VALUES (1, 'first', '2027-01-04')");
    run("CREATE FUNCTION shop.restyle() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM pg_catalog.set_config('DateStyle', 'German', false); RETURN NEW; END$$");
    run("CREATE TRIGGER restyle BEFORE UPDATE ON shop.dated FOR EACH ROW "
        "EXECUTE FUNCTION shop.restyle()");
    run("GRANT ALL ON shop.dated TO " + role("full"));
  }
  ~Roles() {
    try {
      // Roles outlive the database: what they own and were granted in it
      // goes first.
      std::string all;
      for (const char* r : {"reader", "clerk", "full", "outsider", "svc"}) {
        all += (all.empty() ? "" : ", ") + role(r);
      }
      admin("DROP OWNED BY " + all + " CASCADE; DROP ROLE " + all + ";", testDatabase());
    } catch (...) {
    }
  }
};

Roles& roles() {
  static Roles r;
  return r;
}

std::string serviceURL() {
  std::string db = *scalar("SELECT current_database()");
  const char* port = std::getenv("DBSHEET_PGPORT");
  return "postgresql://" + role("svc") + ":" + password("svc") +
         "@127.0.0.1:" + (port ? port : "5432") + "/" + db;
}

std::map<std::string, std::string> signinEnv(std::map<std::string, std::string> more = {}) {
  roles();
  std::map<std::string, std::string> env = {
      {"DATABASE_URL", serviceURL()}, {"DBSHEET_ACCESS", "signin"}, {"DBSHEET_LOG_LEVEL", "debug"}};
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

std::string formBody(const Fields& form) {
  std::string body;
  for (size_t i = 0; i < form.size(); ++i) {
    if (i) body += '&';
    body += urlEncode(form[i].first) + "=" + urlEncode(form[i].second);
  }
  return body;
}

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Every answer any test got, to look for passwords in at the end.
std::vector<std::string>& seen() {
  static std::vector<std::string> all;
  return all;
}

Answer answer(const httplib::Result& r) {
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.headers = r->headers;
  std::string all = a.body;
  for (auto& [k, v] : a.headers) all += "\n" + k + ": " + v;
  seen().push_back(all);
  return a;
}

// A browser of one user: keeps the session cookie it was given.
class Browser {
 public:
  explicit Browser(Server& s) : port_(s.port()) {}
  void use(Server& s) { port_ = s.port(); }

  Answer get(const std::string& path, httplib::Headers h = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return take(c.Get(path.c_str(), with(std::move(h))));
  }
  Answer post(const std::string& path, const Fields& form, httplib::Headers h = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return take(c.Post(path.c_str(), with(std::move(h)), formBody(form),
                       "application/x-www-form-urlencoded"));
  }
  Answer signin(const std::string& r, const std::string& pw, httplib::Headers h = {}) {
    return post("/signin", {{"role", r}, {"password", pw}}, std::move(h));
  }
  // Signs in as the base name's role with its password, or fails the test.
  void signinAs(const std::string& base) {
    auto a = signin(role(base), password(base));
    ASSERT_EQ(a.status, 303) << base << ": " << a.body;
  }
  int64_t createSheet(const std::string& table) {
    auto a = post("/modal", {{"table_name", table}});
    auto at = a.body.find("{&#34;sheet_id&#34;: ");
    if (a.status != 200 || at == std::string::npos) {
      ADD_FAILURE() << "creating a sheet on " << table << ": " << a.status << " " << a.body;
      return 0;
    }
    return std::stoll(a.body.substr(at + 21));
  }
  std::string cookie;

 private:
  httplib::Headers with(httplib::Headers h) {
    if (!cookie.empty()) h.emplace("Cookie", "dbsheet_session=" + cookie);
    return h;
  }
  Answer take(const httplib::Result& r) {
    Answer a = answer(r);
    std::string set = a.header("Set-Cookie");
    if (set.rfind("dbsheet_session=", 0) == 0) {
      cookie = set.substr(16, set.find(';') - 16);
    }
    return a;
  }
  int port_;
};

const httplib::Headers kHtmx = {{"HX-Request", "true"}};

// The fields of /set-cell for the row of `table` whose id is `id`.
Fields cellFields(const std::string& sheet, const std::string& table, const std::string& col,
                  const std::string& value, const std::string& id) {
  return Fields{{"sheet_id", sheet}, {"row", "0"},     {"table_name", table},
                {"col_name", col},   {"value", value}, {"pk-" + table + " id", id}};
}

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Server({}, signinEnv());
    b_ = new Server({}, signinEnv());
  }
  static void TearDownTestSuite() {
    // The logs of both, for the last check, before they go.
    logs_ = a_->log() + b_->log();
    delete a_;
    delete b_;
  }
  static Server& a() { return *a_; }
  static Server& b() { return *b_; }
  // One acting the SET ROLE way, for the tests that compare the two.
  static Server& setRole() {
    static Server s({}, signinEnv({{"DBSHEET_ACT_AS", "set-role"}}));
    return s;
  }
  static inline Server* a_ = nullptr;
  static inline Server* b_ = nullptr;
  static inline std::string logs_;
};

TEST_F(SignIn, WithoutASessionPagesGoToSigninAndTheRestIs401) {
  Browser anon(a());
  auto page = anon.get("/");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("Location"), "/signin");
  auto fragment = anon.get("/modal", kHtmx);
  EXPECT_EQ(fragment.status, 401);
  EXPECT_EQ(fragment.header("HX-Redirect"), "/signin");
  EXPECT_EQ(anon.post("/set-name", {{"sheet_id", "1"}, {"name", "x"}}).status, 401);
  // The form itself, and what it needs, need no session.
  auto form = anon.get("/signin");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "<form id=\"signin\" method=\"post\" action=\"/signin\">"));
  EXPECT_TRUE(contains(form.body, "name=\"role\""));
  EXPECT_TRUE(contains(form.body, "name=\"password\" type=\"password\""));
  EXPECT_EQ(anon.get("/static/index.css").status, 200);
  // A forged cookie is no session.
  anon.cookie = std::string(64, 'a');
  EXPECT_EQ(anon.get("/modal", kHtmx).status, 401);
}

TEST_F(SignIn, RefusalsDoNotSayWhetherNameOrPasswordWasWrong) {
  struct Case {
    const char* what;
    std::string role;
    std::string password;
  };
  const std::array cases = {
      Case{"wrong password", role("clerk"), "not-the-password"},
      Case{"no such role", role("nobody"), "whatever"},
      Case{"the password of another role", role("clerk"), password("full")},
  };
  std::string message;
  for (const auto& c : cases) {
    Browser anon(b());
    auto r = anon.signin(c.role, c.password);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_TRUE(anon.cookie.empty()) << c.what;
    auto at = r.body.find("<p id=\"signin-message\"");
    ASSERT_NE(at, std::string::npos) << c.what << ": " << r.body;
    std::string m = r.body.substr(at, r.body.find("</p>", at) - at);
    if (message.empty()) message = m;
    EXPECT_EQ(m, message) << c.what;
  }
  EXPECT_TRUE(contains(message, "The role or password was not accepted.")) << message;
}

TEST_F(SignIn, TheCookieIsRandomHttpOnlyLaxAndSecureBehindTls) {
  Browser plain(a());
  auto r = plain.signin(role("reader"), password("reader"));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("Location"), "/");
  std::string set = r.header("Set-Cookie");
  EXPECT_TRUE(contains(set, "; HttpOnly")) << set;
  EXPECT_TRUE(contains(set, "; SameSite=Lax")) << set;
  EXPECT_TRUE(contains(set, "; Path=/")) << set;
  EXPECT_FALSE(contains(set, "Secure")) << set;
  // At least 128 bits, and a new one each time.
  EXPECT_GE(plain.cookie.size(), 32u);
  Browser again(a());
  again.signinAs("reader");
  EXPECT_NE(again.cookie, plain.cookie);
  // Only a hash of it is stored.
  EXPECT_EQ(*scalar("SELECT count(*)::text FROM gridmeta.sessions WHERE encode(id, 'hex') = $1 "
                    "OR role = $1",
                    {plain.cookie}),
            "0");

  Browser tls(a());
  auto s = tls.signin(role("reader"), password("reader"), {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(s.status, 303) << s.body;
  EXPECT_TRUE(contains(s.header("Set-Cookie"), "; Secure")) << s.header("Set-Cookie");
}

TEST_F(SignIn, ARoleNotGrantedToDbsheetIsRefusedAfterItsPassword) {
  Browser outsider(a());
  auto r = outsider.signin(role("outsider"), password("outsider"));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_TRUE(contains(r.body, "dbsheet may not act as this role")) << r.body;
  EXPECT_TRUE(outsider.cookie.empty());
}

// Processes that cannot hear each other's notifications pass them through
// gridmeta.notes; a user may not read or forge them. Granted when a role
// first acts through a process, so a process of its own here.
TEST_F(SignIn, NotesBetweenProcessesAreKeptFromUsers) {
  run("CREATE TABLE IF NOT EXISTS gridmeta.notes (id bigserial PRIMARY KEY, "
      "at timestamptz NOT NULL DEFAULT clock_timestamp(), origin text NOT NULL, "
      "payload text NOT NULL)");
  run("ALTER TABLE gridmeta.notes OWNER TO " + role("svc"));
  Server fresh({}, signinEnv());
  Browser reader(fresh);
  reader.signinAs("reader");
  ASSERT_EQ(reader.get("/modal", kHtmx).status, 200);
  auto may = [](const std::string& table, const char* privilege) {
    return *scalar("SELECT has_table_privilege($1, $2, $3)::text",
                   {role("reader"), table, privilege});
  };
  EXPECT_EQ(may("gridmeta.sheets", "INSERT"), "true");
  for (const char* privilege : {"SELECT", "INSERT", "DELETE"}) {
    EXPECT_EQ(may("gridmeta.notes", privilege), "false") << privilege;
  }
}

TEST_F(SignIn, EachRoleSeesTheTablesItMayRead) {
  struct Case {
    const char* user;
    bool secret;  // whether shop.secret is listed
  };
  for (const auto& c : {Case{"reader", false}, Case{"clerk", false}, Case{"full", true}}) {
    Browser u(a());
    u.signinAs(c.user);
    auto r = u.get("/modal", kHtmx);
    ASSERT_EQ(r.status, 200) << c.user << ": " << r.body;
    EXPECT_TRUE(contains(r.body, "<option value=\"shop.track\"")) << c.user;
    EXPECT_EQ(contains(r.body, "<option value=\"shop.secret\""), c.secret) << c.user;
  }
}

// A grid as each role sees it: which cells are controls, which text, and
// which rows at all.
TEST_F(SignIn, GridsShowOnlyWhatTheRoleMayChangeAndRowsItMaySee) {
  Browser full(a());
  full.signinAs("full");
  const std::string track = std::to_string(full.createSheet("shop.track"));
  const std::string notes = std::to_string(full.createSheet("shop.notes"));
  // A column's header says whether its cells take a field.
  auto editable = [](const std::string& body, const std::string& col) {
    const std::string header = "data-col=\"" + col + "\"";
    return contains(body, header) && !contains(body, header + " data-read-only");
  };
  struct Case {
    const char* user;
    std::string sheet;
    std::vector<std::string> editableCols, readOnlyCols, shown, hidden;
  };
  const std::vector<Case> cases = {
      {"full", track, {"title", "price"}, {}, {"Intro"}, {}},
      {"clerk", track, {"title"}, {"price"}, {"Intro"}, {}},
      {"reader", track, {}, {"title", "price"}, {"Intro", "no UPDATE privilege: read-only"}, {}},
      // The policy: each sees their own note only.
      {"reader", notes, {"body"}, {"owner"}, {"reader-note"}, {"full-note"}},
      {"full", notes, {"body", "owner"}, {}, {"full-note"}, {"reader-note"}},
  };
  for (const auto& c : cases) {
    Browser u(b());
    u.signinAs(c.user);
    auto r = u.get("/table?sheet_id=" + c.sheet, kHtmx);
    ASSERT_EQ(r.status, 200) << c.user << ": " << r.body;
    for (auto& col : c.editableCols) EXPECT_TRUE(editable(r.body, col)) << c.user << " " << col;
    for (auto& col : c.readOnlyCols) EXPECT_FALSE(editable(r.body, col)) << c.user << " " << col;
    for (auto& s : c.shown) EXPECT_TRUE(contains(r.body, s)) << c.user << " " << s;
    for (auto& s : c.hidden) EXPECT_FALSE(contains(r.body, s)) << c.user << " " << s;
  }
}

// information_schema shows a role only the columns it may use: the
// catalog every user shares must not keep the first user's view of a table.
TEST_F(SignIn, OneRolesViewOfTheCatalogIsNotAnothers) {
  Browser clerk(b());
  clerk.signinAs("clerk");
  const std::string staff = std::to_string(clerk.createSheet("shop.staff"));
  Browser full(b());
  full.signinAs("full");
  auto r = full.get("/table?sheet_id=" + staff, kHtmx);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, "5000")) << r.body;
}

TEST_F(SignIn, PostgreSQLDecidesEveryWrite) {
  Browser full(a());
  full.signinAs("full");
  const std::string track = std::to_string(full.createSheet("shop.track"));
  const std::string notes = std::to_string(full.createSheet("shop.notes"));
  struct Case {
    const char* what;
    const char* user;
    std::string path;
    Fields fields;
    const char* check;    // SQL reading the value back
    std::string want;     // what it reads afterwards
    const char* refusal;  // fragment of the answer; null: none
  };
  const auto cell = cellFields;
  const std::vector<Case> cases = {
      {"a read-only role updates", "reader", "/set-cell",
       cell(track, "shop.track", "title", "by-reader", "1"),
       "SELECT title FROM shop.track WHERE id = 1", "Intro", "you may not change shop.track"},
      {"a column-limited role updates its column", "clerk", "/set-cell",
       cell(track, "shop.track", "title", "by-clerk", "1"),
       "SELECT title FROM shop.track WHERE id = 1", "by-clerk", nullptr},
      {"a column-limited role updates another column", "clerk", "/set-cell",
       cell(track, "shop.track", "price", "99", "1"),
       "SELECT price::text FROM shop.track WHERE id = 1", "1.00", "you may not change shop.track"},
      {"a full role updates", "full", "/set-cell", cell(track, "shop.track", "price", "3.50", "2"),
       "SELECT price::text FROM shop.track WHERE id = 2", "3.50", nullptr},
      {"a read-only role adds a row",
       "reader",
       "/add-row",
       {{"sheet_id", track}, {"column-shop.track id", "7"}, {"column-shop.track title", "new"}},
       "SELECT count(*)::text FROM shop.track WHERE id = 7",
       "0",
       "you may not change shop.track"},
      {"the policy lets a user change their own row", "reader", "/set-cell",
       cell(notes, "shop.notes", "body", "edited", "1"), "SELECT body FROM shop.notes WHERE id = 1",
       "edited", nullptr},
      {"the policy keeps a row from another's owner",
       "full",
       "/add-row",
       {{"sheet_id", notes},
        {"column-shop.notes id", "9"},
        {"column-shop.notes owner", role("reader")},
        {"column-shop.notes body", "planted"}},
       "SELECT count(*)::text FROM shop.notes WHERE id = 9",
       "0",
       "you may not change shop.notes"},
  };
  for (const auto& c : cases) {
    Browser u(b());
    u.signinAs(c.user);
    auto r = u.post(c.path, c.fields, kHtmx);
    EXPECT_NE(r.status, 500) << c.what << ": " << r.body;
    EXPECT_EQ(*scalar(c.check), c.want) << c.what << ": " << r.body;
    if (c.refusal) {
      EXPECT_TRUE(contains(r.body, c.refusal)) << c.what << ": " << r.body;
    } else {
      EXPECT_FALSE(contains(r.body, "you may not")) << c.what << ": " << r.body;
    }
  }
}

TEST_F(SignIn, SessionsHoldAcrossProcessesAndEndEverywhere) {
  Browser u(a());
  u.signinAs("reader");
  EXPECT_EQ(u.get("/modal", kHtmx).status, 200);
  u.use(b());
  EXPECT_EQ(u.get("/modal", kHtmx).status, 200) << "the other process honours the session";
  const std::string token = u.cookie;
  auto page = u.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, role("reader") + "<form method=\"post\" action=\"/signout\">"))
      << "the toolbar names the user and offers to sign out";
  auto out = u.post("/signout", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/signin");
  EXPECT_TRUE(contains(out.header("Set-Cookie"), "Max-Age=0"));
  // A copy of the cookie kept elsewhere is dead in both processes.
  for (Server* s : {&a(), &b()}) {
    Browser copy(*s);
    copy.cookie = token;
    EXPECT_EQ(copy.get("/modal", kHtmx).status, 401);
  }

  // An expired session is refused as well.
  Browser late(a());
  late.signinAs("clerk");
  run("UPDATE gridmeta.sessions SET expires = now() - interval '1 second' "
      "WHERE role = '" +
      role("clerk") + "'");
  EXPECT_EQ(late.get("/modal", kHtmx).status, 401);
  EXPECT_EQ(late.get("/").header("Location"), "/signin");

  // So is one whose role dbsheet may no longer act as.
  Browser revoked(b());
  revoked.signinAs("full");
  admin("REVOKE " + role("full") + " FROM " + role("svc"));
  const int status = revoked.get("/modal", kHtmx).status;
  admin("GRANT " + role("full") + " TO " + role("svc"));
  EXPECT_EQ(status, 401);
}

TEST_F(SignIn, FailedSigninsAreThrottledPerAddressAndRole) {
  // A role of its own: the other tests sign in from the same address.
  Browser guesser(a());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(guesser.signin(role("outsider"), "guess-" + std::to_string(i)).status, 401) << i;
  }
  // Now even the right password is not tried (it would be answered 403).
  auto r = guesser.signin(role("outsider"), password("outsider"));
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_FALSE(r.header("Retry-After").empty());
  EXPECT_TRUE(guesser.cookie.empty());
  // Another role from the same address is not held up.
  Browser other(a());
  other.signinAs("clerk");
}

// A database with no connection to spare turns the sign-in away after the
// password was taken: that is the database being busy, said so, not a
// refused password, and it costs the user no try.
TEST_F(SignIn, ABusyDatabaseIsNoRefusedPassword) {
  admin("ALTER ROLE " + role("reader") + " CONNECTION LIMIT 0");
  Browser u(a());
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i)
    statuses.push_back(u.signin(role("reader"), password("reader")).status);
  admin("ALTER ROLE " + role("reader") + " CONNECTION LIMIT -1");
  EXPECT_EQ(statuses, std::vector<int>(6, 503));
  EXPECT_TRUE(u.cookie.empty());
  u.signinAs("reader");
}

// What a user's statements run (a trigger here) runs as that user: RESET
// ROLE leads back to the user's own session, not to dbsheet's role. The
// SET ROLE way cannot stop it within the statement, but refuses to commit.
TEST_F(SignIn, CodeAUserRunsCannotBecomeDbsheetsRole) {
  struct Case {
    Server* server;
    const char* value;
    std::string who;      // shop.stamped.who afterwards
    const char* refusal;  // fragment of the answer; null: saved
  };
  const std::array cases = {
      Case{&a(), "by-connect", role("full"), nullptr},
      Case{&setRole(), "by-set-role", role("full"),
           "changed the role it ran as, so the transaction was rolled back"},
  };
  for (const auto& c : cases) {
    Browser full(*c.server);
    full.signinAs("full");
    const std::string sheet = std::to_string(full.createSheet("shop.stamped"));
    auto r =
        full.post("/set-cell", cellFields(sheet, "shop.stamped", "title", c.value, "1"), kHtmx);
    if (c.refusal) {
      EXPECT_TRUE(contains(r.body, c.refusal)) << c.value << ": " << r.body;
      EXPECT_NE(*scalar("SELECT title FROM shop.stamped WHERE id = 1"), c.value);
    } else {
      EXPECT_EQ(*scalar("SELECT title || ' ' || who FROM shop.stamped WHERE id = 1"),
                std::string(c.value) + " " + c.who)
          << r.body;
    }
  }
}

// A setting the user's code made for the session ends with its
// transaction: the next request on that connection starts afresh.
TEST_F(SignIn, SettingsDoNotOutliveTheirRequest) {
  for (Server* s : {&a(), &setRole()}) {
    Browser full(*s);
    full.signinAs("full");
    const std::string sheet = std::to_string(full.createSheet("shop.dated"));
    auto r =
        full.post("/set-cell", cellFields(sheet, "shop.dated", "title", "restyled", "1"), kHtmx);
    ASSERT_LT(r.status, 300) << r.body;
    r = full.get("/table?sheet_id=" + sheet, kHtmx);
    EXPECT_TRUE(contains(r.body, "2027-01-04")) << r.body;
    EXPECT_FALSE(contains(r.body, "04.01.2027")) << r.body;
  }
}

// An export streams its rows after the handler has returned: they are the
// user's rows all the same (row-level security), in either way of acting.
TEST_F(SignIn, AnExportReadsAsItsUser) {
  for (Server* s : {&a(), &setRole()}) {
    Browser reader(*s);
    reader.signinAs("reader");
    const std::string notes = std::to_string(reader.createSheet("shop.notes"));
    auto r = reader.get("/export?sheet_id=" + notes);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(contains(r.body, "1," + role("reader") + ",")) << r.body;
    EXPECT_FALSE(contains(r.body, role("full"))) << r.body;
  }
}

// A role granted only some columns reads those; the others are not shown.
TEST_F(SignIn, AColumnLimitedRoleSeesItsColumns) {
  Browser clerk(a());
  clerk.signinAs("clerk");
  const std::string staff = std::to_string(clerk.createSheet("shop.staff"));
  auto r = clerk.get("/table?sheet_id=" + staff, kHtmx);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, "Ann")) << r.body;
  EXPECT_FALSE(contains(r.body, "5000")) << r.body;
  EXPECT_FALSE(contains(r.body, "data-col=\"salary\"")) << r.body;
  // A write to a column it may not read is refused in words.
  r = clerk.post("/set-cell", cellFields(staff, "shop.staff", "salary", "1", "1"), kHtmx);
  EXPECT_TRUE(contains(r.body, "you may not change shop.staff")) << r.body;
  EXPECT_EQ(*scalar("SELECT salary::text FROM shop.staff"), "5000");
  // Formulas read what the role may read, and no other column: one they
  // may not is no column of theirs (reading it failed the request).
  ASSERT_EQ(clerk.post("/add-column", {{"sheet_id", staff}}, kHtmx).status, 200);
  const std::string colId =
      *scalar("SELECT id::text FROM gridmeta.sheetcols WHERE sheet_id = $1::int", {staff});
  auto formula = [&](const char* text) {
    return clerk.post("/set-extra-cell",
                      {{"sheet_id", staff}, {"col_id", colId}, {"j", "0"}, {"formula", text}},
                      kHtmx);
  };
  r = formula("=salary1");
  EXPECT_NE(r.status, 500) << r.body;
  EXPECT_TRUE(contains(r.body, "no such column salary")) << r.body;
  r = formula("=CONCAT(name1, id1)");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, ">Ann1</span>")) << r.body;
}

// dbsheet's own role is never a user: it could read every session.
TEST_F(SignIn, DbsheetsOwnRoleCannotSignIn) {
  Browser svc(a());
  auto r = svc.signin(role("svc"), password("svc"));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(contains(r.body, "This role cannot sign in here")) << r.body;
  EXPECT_TRUE(svc.cookie.empty());
}

// A role that may no longer log in loses the sessions it has.
TEST_F(SignIn, DisabledRolesLoseTheirSessions) {
  struct Case {
    const char* what;
    std::string disable, enable;
  };
  const std::string clerk = role("clerk");
  const std::array cases = {
      Case{"NOLOGIN", "ALTER ROLE " + clerk + " NOLOGIN", "ALTER ROLE " + clerk + " LOGIN"},
      Case{"VALID UNTIL passed", "ALTER ROLE " + clerk + " VALID UNTIL '2000-01-01'",
           "ALTER ROLE " + clerk + " VALID UNTIL 'infinity'"},
      // Tried again once its last check is a minute old.
      Case{"password changed",
           "ALTER ROLE " + clerk +
               " PASSWORD 'changed-Xq7zK9'; UPDATE gridmeta.sessions SET "
               "checked = now() - interval '2 minutes'",
           "ALTER ROLE " + clerk + " PASSWORD '" + password("clerk") + "'"},
  };
  for (const auto& c : cases) {
    Browser u(a());
    u.signinAs("clerk");
    ASSERT_EQ(u.get("/modal", kHtmx).status, 200) << c.what;
    admin(c.disable, testDatabase());
    const int status = u.get("/modal", kHtmx).status;
    admin(c.enable, testDatabase());
    EXPECT_EQ(status, 401) << c.what;
    EXPECT_EQ(u.get("/modal", kHtmx).status, 401) << c.what << ": the session does not come back";
  }
}

TEST_F(SignIn, CrossSiteRequestsAreStillRefused) {
  Browser u(a());
  u.signinAs("full");
  const std::string track = std::to_string(u.createSheet("shop.track"));
  auto forged = u.post("/set-name", {{"sheet_id", track}, {"name", "evil"}},
                       {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(forged.status, 403);
  // Signing a victim in as the attacker's role from another site.
  Browser victim(a());
  auto planted =
      victim.signin(role("reader"), password("reader"), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(planted.status, 403);
  EXPECT_TRUE(victim.cookie.empty());
  EXPECT_EQ(u.post("/signout", {}, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(u.get("/modal", kHtmx).status, 200) << "the session outlived the forged sign-out";
}

// Last in the suite: what every test above sent and got.
TEST_F(SignIn, ZzNoPasswordInAnyLogLineOrAnswer) {
  std::string logs = a().log() + b().log();
  ASSERT_TRUE(contains(logs, "signed in as " + role("reader")));
  for (const char* r : {"reader", "clerk", "full", "outsider", "svc"}) {
    EXPECT_FALSE(contains(logs, password(r))) << r;
    for (const auto& s : seen()) EXPECT_FALSE(contains(s, password(r))) << r << ": " << s;
  }
}

TEST(Proxy, TrustsTheHeaderOnlyFromTheProxy) {
  roles();
  // The proxy names a role without its password: connecting as it takes a
  // user name map in pg_hba.conf, which the test cluster has not; the
  // grid is checked the SET ROLE way, the proxy mode's default.
  auto env = [](const std::string& from, const char* actAs = "") {
    return std::map<std::string, std::string>{{"DATABASE_URL", serviceURL()},
                                              {"DBSHEET_ACCESS", "proxy"},
                                              {"DBSHEET_PROXY_HEADER", "X-Remote-User"},
                                              {"DBSHEET_PROXY_FROM", from},
                                              {"DBSHEET_ACT_AS", actAs}};
  };
  Server proxied({}, env("10.9.9.9, 127.0.0.0/8"));
  Browser u(proxied);
  struct Case {
    const char* user;  // base name; null: no header
    int status;
    bool secret;  // shop.secret listed
  };
  const std::array cases = {
      Case{"reader", 200, false},
      Case{"full", 200, true},
      Case{"outsider", 403, false},
      Case{nullptr, 401, false},
  };
  for (const auto& c : cases) {
    httplib::Headers h = kHtmx;
    if (c.user) h.emplace("X-Remote-User", role(c.user));
    auto r = u.get("/modal", h);
    EXPECT_EQ(r.status, c.status) << (c.user ? c.user : "none") << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(contains(r.body, "<option value=\"shop.secret\""), c.secret) << c.user;
    }
  }

  // From anywhere but the proxy the header counts for nothing.
  Server elsewhere({}, env("10.9.9.9"));
  Browser v(elsewhere);
  auto r = v.get("/modal", {{"X-Remote-User", role("full")}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(contains(elsewhere.log(), "not a configured proxy"));

  // Connecting as the user, when chosen: a role the database does not let
  // dbsheet log in as is refused, and the log says why.
  Server connecting({}, env("127.0.0.0/8", "connect"));
  Browser w(connecting);
  httplib::Headers h = kHtmx;
  h.emplace("X-Remote-User", role("reader"));
  EXPECT_EQ(w.get("/modal", h).status, 403);
  EXPECT_TRUE(contains(connecting.log(), "the database does not let dbsheet log in as it"))
      << connecting.log();
}

// The default listens on loopback only: an address of this machine on
// another interface is not served.
TEST(Listening, TheDefaultIsLoopbackOnly) {
  Server local;
  EXPECT_TRUE(contains(local.log(), "without sign-in on 127.0.0.1")) << local.log();
  std::string other;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* i = list; i && other.empty(); i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) other = text;
    }
    freeifaddrs(list);
  }
  if (other.empty()) GTEST_SKIP() << "no address besides loopback on this machine";
  httplib::Client c(other, local.port());
  c.set_connection_timeout(1, 0);
  EXPECT_FALSE(c.Get("/static/index.css")) << other;
}

TEST(Listening, AnotherAddressNeedsAnAccessMode) {
  std::string log;
  EXPECT_EQ(runToExit({}, {{"DBSHEET_LISTEN", "0.0.0.0"}}, &log), 1);
  EXPECT_TRUE(contains(log, "DBSHEET_LISTEN=0.0.0.0 is not a loopback address")) << log;
}

}  // namespace
