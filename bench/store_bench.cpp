// History paging over a store of 100,000 rows: the first and a late page of 15, with and without
// a title filter. The store is filled once, in a temporary folder removed at exit.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "sqlite/connection.h"
#include "sqlite/statement.h"
#include "sqlite/store.h"

namespace {

constexpr int kRows = 100000;
constexpr int kPageSize = 15;

class BenchStore {
 public:
  BenchStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmo-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    store_ = std::make_unique<sqlite::Store>(sqlite::StoreOptions{dir_, "bench-key"});
    if (auto err = store_->Open()) Fail(err);
    // One statement fills the table: every tenth row is a received upload (share_id 0), the
    // others downloads; update times one second apart so the order is total. It runs on a
    // connection of its own: the store's typed writes add one row per commit, and 100,000
    // synced commits would take minutes.
    auto conn = sqlite::Connection::Open({store_->Path(), "bench-key"}, /*create=*/false);
    if (!conn.ok()) Fail(conn.error());
    auto fill = sqlite::Statement::Prepare(
        *conn.value(),
        "with recursive n(i) as (select 1 union all select i+1 from n where i < ?) "
        "insert into download_history (history_id,share_id,title,local_path,ip,ext,size,finish,"
        "status,create_time,update_time) "
        "select i, case when i % 10 = 0 then 0 else i end, 'file-' || i || '.dat', "
        "'/downloads/file-' || i || '.dat', '192.168.1.' || (i % 250), "
        "case i % 4 when 0 then '.txt' when 1 then '.pdf' when 2 then '.mp4' else '.dat' end, "
        "i * 1000, i * 500, 2, datetime('2025-01-01', '+' || i || ' seconds'), "
        "datetime('2025-01-01', '+' || i || ' seconds') from n");
    if (!fill.ok()) Fail(fill.error());
    base::Error err = fill.value().Bind({kRows});
    if (!err) err = fill.value().Run();
    if (err) Fail(err);
  }
  ~BenchStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  sqlite::Store& store() { return *store_; }

 private:
  [[noreturn]] static void Fail(const base::Error& err) {
    std::fprintf(stderr, "store set-up failed: %s\n", err.text().c_str());
    std::abort();
  }

  std::string dir_;
  std::unique_ptr<sqlite::Store> store_;
};

BenchStore& Shared() {
  static BenchStore store;
  return store;
}

// range(0): 1 = title filter "file-12" (1,111 titles, about 1,000 of them downloads);
// range(1): page index.
void BM_QueryDownloadHistoryList(benchmark::State& state) {
  auto& store = Shared().store();
  const std::string title = state.range(0) != 0 ? "file-12" : "";
  int64_t total = 0;
  for (auto _ : state) {
    auto page = store.QueryDownloadHistoryList(title, {}, 1, kPageSize, state.range(1));
    if (page.DownLoadHistory.size() != kPageSize) state.SkipWithError("short page");
    total = page.Total;
    benchmark::DoNotOptimize(page);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_QueryDownloadHistoryList)
    ->ArgNames({"filter", "page"})
    ->Args({0, 0})
    ->Args({0, 5990})
    ->Args({1, 0})
    ->Args({1, 65})
    ->Unit(benchmark::kMillisecond);

}  // namespace
