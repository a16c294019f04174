#include "pnldb/db.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "brefir/str_utils.h"
#include "pnl/err.h"
#include "pnl/file.h"
#include "support/error_of.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

thread_local bool no_memory = false;

#if !BREFIR_SANITIZED  // which have operators of their own
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* const memory = no_memory ? nullptr : malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t /*size*/) noexcept {
  free(memory);
}
#endif

namespace {

using pnl_db::Cache;
using pnl_db::LongField;
using pnl_db::StringField;
using pnl_db::Transaction;

// Every case runs on both databases, in a file or a schema of its own.
class DbTest : public support::TempDir, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    address_ = OnPostgres() ? support::NewPostgresSchema(Root().filename()) : "sqlite:case.db";
    if (address_.empty()) GTEST_SKIP() << "no PostgreSQL server is installed";
  }

  static bool OnPostgres() { return GetParam() == std::string("postgres"); }

  // A database with the table t (name, value) of `rows` rows "n1", 1 ...
  std::shared_ptr<Cache> Filled(int rows, int timeout = 10) const {
    auto cache = Cache::Open(address_, timeout);
    cache->Execute("create table t (name varchar(64) primary key, value bigint)");
    Transaction transaction(*cache);
    for (int i = 1; i <= rows; ++i) Add(*cache, i);
    transaction.Commit();
    return cache;
  }

  static void Add(Cache& cache, int i) {
    cache.Execute("insert into t values ('n' || ?, ?)", {std::to_string(i), std::to_string(i)});
  }

  static std::string One(Cache& cache, const std::string& expression,
                         const std::vector<std::string>& args = {}) {
    const auto query = cache.Select("select " + expression + " as x", args);
    return query->Next() ? query->AsString("x") : "no row";
  }

  static std::string Count(Cache& cache) { return One(cache, "(select count(*) from t)"); }

  std::string address_;
};

INSTANTIATE_TEST_SUITE_P(Both, DbTest, testing::Values("sqlite", "postgres"),
                         [](const auto& each) { return each.param; });

// What the work throws, as "object sqlstate".
std::string Thrown(const std::function<void()>& work) {
  const auto error = support::Caught(work);
  if (!error) return "nothing";
  EXPECT_EQ(error->type(), "db") << error->what();
  EXPECT_NE(error->param("errmsg"), "") << error->what();
  EXPECT_EQ(std::string(error->what()).find("secret"), std::string::npos) << error->what();
  return error->object() + " " + error->param("sqlstate");
}

struct Samples : pnl_db::IdTable {
  Samples() : IdTable("samples") {}
  StringField& text = *new StringField(this, "text", 3'000'000);
  LongField& number = *new LongField(this, "order");  // a reserved word
};

TEST_P(DbTest, KeepsEveryValue) {
  const auto cache = Cache::Open(address_);
  Samples samples;
  samples.Create(*cache);
  const std::string texts[] = {"",
                               " a ",
                               "it's \"so\"",
                               "\\'; drop table samples; --",
                               "?$1:a@",
                               "\1\x7f\r\n\t",
                               "\xe2\x82\xac\xf0\x9f\x98\x80",
                               "NULL",
                               "007",
                               "1e3",
                               std::string(1 << 20, 'x')};
  for (const std::string& text : texts) {
    samples.text = text;
    samples.Insert(*cache);
    samples.text = "other";
    ASSERT_TRUE(samples.Find(*cache, {{"text", text}})) << text;
    EXPECT_EQ(samples.text.AsString(), text);
    EXPECT_EQ(One(*cache, Cache::Quote(text)), text);
  }
  using Limits = std::numeric_limits<std::int64_t>;
  for (const std::int64_t number : {Limits::min(), std::int64_t{-1}, std::int64_t{9000000000000},
                                    (std::int64_t{1} << 53) + 1, Limits::max()}) {
    samples.number = number;
    samples.Insert(*cache);
    const auto query = cache->Select(
        "select \"order\" as n, null as nil, '12x' as bad from samples where \"order\" = ?",
        {std::to_string(number)});
    ASSERT_TRUE(query->Next()) << number;
    EXPECT_EQ(query->AsInt64("n"), number);
    EXPECT_EQ(query->AsString("n"), std::to_string(number));
    EXPECT_EQ(query->AsInt64("nil"), 0);
    EXPECT_EQ(query->AsString("nil"), "");
    EXPECT_EQ(query->AsInt64("bad"), 12);
    EXPECT_THROW(query->AsString("N"), pnl_err::Missed);
  }
  // The first one, wherever the database keeps it by now.
  cache->Execute("update samples set \"order\" = 42 where id = 1");
  ASSERT_TRUE(samples.Find(*cache, {}));
  EXPECT_EQ(samples.number.Int(), 42);
  const std::string nul("a\0b", 3);
  EXPECT_EQ(Thrown([&] { One(*cache, "?", {nul}); }), "value ");
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(One(*cache, "upper(?)", {"\xff"}), "\xff"); }),
            OnPostgres() ? "query 22021" : "nothing");
}

TEST_P(DbTest, FindsPlaceholders) {
  const auto cache = Cache::Open(address_);
  cache->Execute("create table q (\"a?\" varchar(9), name varchar(9))");
  cache->Execute("insert into q values (?, '?''?') -- ? it's", {"1"});
  std::vector<std::pair<std::string, std::string>> table = {
      {"'it''s ?' || ?", "it's ?v"},
      {"(select \"a?\" || ? from q)", "1v"},
      {"/* ? ' */ ? -- '?\n || '' ", "v"},
  };
  if (OnPostgres()) {
    table.push_back({"e'\\'?' || ?", "'?v"});
    table.push_back({"$a$ ? $$ ? $a$ || ?", " ? $$ ? v"});
    table.push_back({"/* /* ? */ ? */ ? || ''", "v"});
  }
  for (const auto& [sql, value] : table) EXPECT_EQ(One(*cache, sql, {"v"}), value) << sql;
}

TEST_P(DbTest, ArgumentsAreWhatTheyAreComparedWith) {
  const auto cache = Filled(0);
  cache->Execute("insert into t values ('7', 700), ('x', 1000), ('07', -5)");
  const std::tuple<const char*, std::vector<std::string>, const char*> table[] = {
      {"(select sum(value) from t) > ?", {"999"}, "3"},
      {"value / 100 = ? and name = ?", {"7", "7"}, "1"},
      {"? < value / 100 and not ? = abs(value)", {"7", "5"}, "1"},
      {"value / 100 between ? and ?", {"7", "9"}, "1"},
      {"value / 100 not in (?, 7, ?)", {"0", "9"}, "1"},
      {"value * 1.5 > ?", {"1049.5"}, "2"},
      {"case when value > ? then value / 1 end <> ?", {"0", "700"}, "1"},
      {"lower(name) = ? or coalesce(name, '') = ?", {"7", "07"}, "2"},
      {"case when value > 0 then name end >= ?", {"7"}, "2"},
      {"name in (select name from t group by name having max(value) >= ?)", {"700"}, "2"},
      {"name in (select q.name from (select name, value / 10 as v from t) q where q.v = ?)",
       {"70"},
       "1"},
      {"(select count(*) from t where value + 0 < ?) = ? and value + 0 is not ?",
       {"9", "1", "700"},
       "2"},
      {"t.value > ? and \"name\" = ?", {"+9", "7"}, "1"},
  };
  for (auto [where, args, count] : table) {
    const std::string sql = std::string("(select count(*) from t where ") + where + ")";
    EXPECT_EQ(
        One(*cache, OnPostgres() ? str::Replace(sql, "is not ?", "is distinct from ?") : sql, args),
        count)
        << where;
  }
}

TEST_P(DbTest, TellsWhatFailed) {
  const auto cache = Filled(1);
  EXPECT_EQ(Thrown([&] { Add(*cache, 1); }), "execute 23505");
  EXPECT_EQ(cache->Execute("create table u (name varchar(9) references t (name))"), 0);
  EXPECT_EQ(Thrown([&] { cache->Execute("insert into u values ('no')"); }), "execute 23503");
  EXPECT_EQ(Thrown([&] { cache->Select("insert into t values ('n1', 1)"); }), "query 23505");
  EXPECT_EQ(Thrown([&] { cache->Execute("selec 1"); }).substr(0, 10), "execute 42");
  EXPECT_EQ(Thrown([&] { cache->Select("select \"nosuch\" from t"); }).substr(0, 8), "query 42");
  EXPECT_EQ(Thrown([&] { One(*cache, "? || ?", {"a"}); }), "query 08P01");
  EXPECT_EQ(Thrown([&] { cache->Execute("delete from t; delete from t"); }), "execute 42601");
  EXPECT_EQ(Thrown([&] { cache->Execute("begin"); }), "execute ");
  EXPECT_EQ(cache->Execute("select * from t; -- and no more"), 0);
  const auto query = cache->Select("select name, value from t");
  EXPECT_EQ(Thrown([&] { (void)query->AsString("name"); }), "query ");
  Put("text", std::string(5000, 'x'));
  for (const std::string address :
       {"", "sqlite:", "sqlite::memory:", "sqlite:no/such/dir/db", "sqlite:/", "sqlite:text",
        "mail://root:secret@db", "postgresql://root:secret@[x/",
        "postgresql://root:secret@127.0.0.1:1/db?connect_timeout=2"}) {
    EXPECT_EQ(Thrown([&] { Cache::Open(address); }).substr(0, 5), "open ") << address;
  }
  if (OnPostgres()) {
    EXPECT_EQ(Thrown([&] { cache->Execute("copy t from stdin"); }), "execute 0A000");
    EXPECT_EQ(Thrown([&] { cache->Select("copy t to stdout"); }), "query 0A000");
  }
}

TEST_P(DbTest, StreamsWhileOthersWork) {
  auto cache = Filled(3000);
  const std::size_t before = support::OpenDescriptors();
  for (int i = 0; i < 10; ++i) cache->Select("select a.name from t a, t b")->Next();
  EXPECT_LE(support::OpenDescriptors(), before + 3);
  std::vector<std::shared_ptr<pnl_db::Query>> burst(30);
  for (auto& query : burst) query = cache->Select("select name from t");
  burst.clear();
  EXPECT_LE(support::OpenDescriptors(), before + (OnPostgres() ? 10 : 45));  // of 30, or of 60
  {
    const Transaction transaction(*cache);
    auto outer = cache->Select("select value from t order by value");
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(outer->Next());
      const std::string value = outer->AsString("value");
      EXPECT_EQ(One(*cache, "(select name from t where value = ?)", {value}), "n" + value);
      EXPECT_EQ(cache->Execute("update t set value = value + 10000 where value = ?", {value}), 1);
    }
    outer.reset();
    EXPECT_EQ(One(*cache, "(select max(value) from t)"), "10006");
  }
  auto query = cache->Select("select value from t order by value");
  EXPECT_EQ(cache->Execute("delete from t"), 3000);
  cache.reset();
  std::int64_t rows = 0;
  while (query->Next()) EXPECT_EQ(query->AsInt64("value"), ++rows);
  EXPECT_EQ(rows, 3000);
}

TEST_P(DbTest, PutsAsideWhatIsInTheWay) {
  const auto cache = Filled(3000, 1);
  const std::string much(2000, 'x');
  const auto memory = [] {
    std::string status = pnl_file::Read("/proc/self/status");
    str::GetWord(status, "VmRSS:");
    return str::Int64(status) >> 10;
  };
  const auto changed =
      cache->Select("update t set value = value + 1 returning name || ? as x, value", {much});
  ASSERT_TRUE(changed->Next());
  Add(*cache, 3001);  // nobody holds a lock
  cache->Select("update t set value = value + 1 returning name || ?", {much});
  EXPECT_EQ(One(*cache, "(select max(value) from t where name = 'n3000')"), "3002");
  std::int64_t rows = 1;
  while (changed->Next()) {
    EXPECT_EQ(changed->AsString("x"), "n" + std::to_string(changed->AsInt64("value") - 1) + much);
    ++rows;
  }
  EXPECT_EQ(rows, 3000);

  const std::int64_t before = memory();
  std::shared_ptr<pnl_db::Query> lost;
  {
    const Transaction transaction(*cache);
    auto open = cache->Select("select a.name || ? as x from t a, t b limit 30000", {much});
    EXPECT_EQ(Count(*cache), "3001");
    // A sanitizer keeps what was freed.
    if (!support::kSanitized) {
      EXPECT_LT(memory() - before, 30) << "MiB";
    }
    for (rows = 0; open->Next(); ++rows) ASSERT_GT(open->AsString("x").size(), 2000U);
    EXPECT_EQ(rows, 30000);
    lost = cache->Select("select a.name || ? as x from t a, t b", {much});
    ASSERT_TRUE(lost->Next());
  }
  EXPECT_EQ(Thrown([&] { lost->Next(); }), "query 40000");
  EXPECT_EQ(Count(*cache), "3001");

  auto query = cache->Select("select name from t");
  EXPECT_TRUE(query->Next());
  no_memory = true;
  query.reset();
  no_memory = false;
}

TEST_P(DbTest, KeepsTransactionsApart) {
  const auto cache = Filled(0, 1);
  {
    Transaction transaction(*cache);
    Add(*cache, 1);
    EXPECT_EQ(Count(*cache), "1");
    std::thread([&] {
      EXPECT_EQ(Count(*cache), "0");
      EXPECT_EQ(Thrown([&] { Add(*cache, 1); }), "execute 55P03");
    }).join();
    EXPECT_EQ(Thrown([&] { const Transaction second(*cache); }), "begin 25001");
  }
  EXPECT_EQ(Count(*cache), "0");
  {
    Transaction transaction(*cache);
    Add(*cache, 1);
    const auto rows = cache->Select("select name from t");
    transaction.Commit();
    EXPECT_TRUE(rows->Next());
    EXPECT_EQ(Thrown([&] { transaction.Commit(); }), "commit 25P01");
  }
  {
    Transaction transaction(*cache);
    Add(*cache, 2);
    // One fails in a failed transaction, the other must not do what was to be part of one.
    const char* ending = OnPostgres() ? "insert into t values ('n1')" : "rollback";
    EXPECT_NE(Thrown([&] { cache->Execute(ending); }), "nothing");
    EXPECT_EQ(Thrown([&] { Add(*cache, 3); }), "execute 25P02");
    EXPECT_EQ(Thrown([&] { transaction.Commit(); }), "commit 25P02");
  }
  EXPECT_EQ(Count(*cache), "1");
}

TEST_P(DbTest, CountsRightFromThreadsAndProcesses) {
  constexpr int kTimes = 40;
  Filled(1);
  const auto add = [this]() noexcept {
    const auto cache = Cache::Open(address_);
    for (int i = 0; i < kTimes; ++i) cache->Execute("update t set value = value + 1");
  };
  pid_t children[2];
  for (pid_t& child : children) {
    if ((child = fork()) != 0) continue;
    add();
    _exit(0);
  }
  const auto cache = Cache::Open(address_);
  const auto add_in_transactions = [&] {
    for (int i = 0; i < kTimes; ++i) {
      Transaction transaction(*cache);
      cache->Execute("update t set value = value + 1");
      transaction.Commit();
    }
    // Of several that make a table at once each finds it there.
    Samples().Create(*cache);
  };
  std::thread first(add_in_transactions);
  std::thread second(add_in_transactions);
  first.join();
  second.join();
  for (const pid_t child : children) {
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(One(*cache, "(select value from t)"), std::to_string(4 * kTimes + 1));
}

TEST_P(DbTest, ComesBackAfterALostConnection) {
  if (!OnPostgres()) GTEST_SKIP();
  const auto cache = Filled(3000);
  const auto killer = Cache::Open(support::PostgresAddress());
  const std::string mark = "/*" + address_ + "*/";
  const auto kill = [&] {
    killer->Execute(
        "select pg_terminate_backend(pid, 5000) from pg_stat_activity "
        "where pid <> pg_backend_pid() and query like '%' || ? || '%'",
        {mark});
  };
  const std::string select = "select name, repeat(name, 2000) as much from t" + mark;
  cache->Select(select + " limit 1")->Next();
  kill();
  EXPECT_EQ(Count(*cache), "3000");  // it was idle: nobody notices

  const auto rows = cache->Select(select);
  ASSERT_TRUE(rows->Next());
  kill();
  const std::string end = Thrown([&] {
    while (rows->Next()) continue;
  });
  EXPECT_TRUE(end == "query 57P01" || end == "query 08006") << end;
  {
    Transaction transaction(*cache);
    cache->Execute("delete from t" + mark);
    kill();
    EXPECT_NE(Thrown([&] { Add(*cache, 1); }), "nothing");
    EXPECT_EQ(Thrown([&] { transaction.Commit(); }), "commit 25P02");
  }
  EXPECT_EQ(Count(*cache), "3000");
}

TEST_P(DbTest, ChangesTables) {
  const auto cache = Cache::Open(address_);
  cache->Execute("create table hosts (extra varchar(9) default 'e', name varchar(3))");
  cache->Execute("insert into hosts (name) values ('old')");
  struct Hosts : pnl_db::CustomTable {
    Hosts() : CustomTable("hosts") {}
    StringField& name = *new StringField(this, "name", 3);
    LongField& hits = *new LongField(this, "hits");
  } hosts;
  hosts.Create(*cache);
  ASSERT_TRUE(hosts.Find(*cache, {{"name", "old"}, {"extra", "e"}}));
  EXPECT_EQ(hosts.hits.Int(), 0);
  hosts.hits = 7;
  EXPECT_EQ(hosts.Update(*cache, {{"name", "old"}}), 1);
  hosts.name = "\xc3\xa4\xe2\x82\xac\xc3\xbc";  // three characters
  hosts.Insert(*cache);
  EXPECT_EQ(One(*cache, "(select sum(hits) from hosts)"), "14");
  hosts.name = "four";
  EXPECT_EQ(Thrown([&] { hosts.Insert(*cache); }), "value 22001");
  EXPECT_FALSE(hosts.Find(*cache, {{"name", "none"}}));
  const auto partial = cache->Select("select name from hosts");
  ASSERT_TRUE(partial->Next());
  EXPECT_THROW(hosts.Load(*partial), pnl_err::Missed);
  EXPECT_EQ(str::ToStr(hosts.name), "four");
  EXPECT_EQ(hosts.Delete(*cache, {{"name", "old"}}), 1);
  EXPECT_EQ(hosts.Delete(*cache, {}), 1);
  EXPECT_EQ(Thrown([&] { new LongField(&hosts, "hits"); }), "column 42701");
  EXPECT_EQ(Thrown([&] { new LongField(&hosts, std::string(64, 'x')); }), "column 42602");
}

}  // namespace
