/*
 * Tests the netShare registry of hosts keyed by address. The cases cover lookups and deletes by
 * share id, matching by title and size, and the nick search that ranks word matches before
 * JaroWinkler scores. They also cover host lists, the JSON form, and consistency while several
 * threads write and read. The limit tests fill a byte budget, a host cap and a share cap, and
 * check which record goes when each is exceeded. They also check the cached text served to peers,
 * bounds on peer records and the character-by-character JsonShapeGuard. Install and the title
 * helpers build hosts through SetHost and read them back through GetShares.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/matching.h"
#include "common/peer_view.h"
#include "common/records_json.h"

namespace common {
namespace {

// Only id, title and size are set. The default size of 10 is what GetSame("keep", 10) in the
// thread test relies on.
Share MakeShare(int64_t id, std::string title, int64_t size = 10) {
  Share s;
  s.ShareId = id;
  s.Title = std::move(title);
  s.Size = size;
  return s;
}

// Stamps every share with the host's address before SetHost, the same form that a record coming
// from a peer has.
void Install(netShare& registry, const std::string& ip, const std::string& nick,
             std::vector<Share> shares = {}) {
  for (Share& s : shares) s.Ip = ip;
  registry.SetHost(HostData{nick, ip, std::move(shares)});
}

std::vector<std::string> Titles(const std::vector<Share>& shares) {
  std::vector<std::string> titles;
  for (const Share& s : shares) titles.push_back(s.Title);
  return titles;
}

// Calls value() on GetShares, so the address must be a known host.
std::vector<std::string> TitlesOf(netShare& registry, const std::string& ip) {
  return Titles(registry.GetShares(ip).value());
}

constexpr const char* kA = "10.0.0.1";
constexpr const char* kB = "10.0.0.2";
constexpr const char* kUnknown = "10.0.0.99";

// The cases cover an address never seen, a host that was deleted and the empty address. Get, Del
// and DelIds must each give kNotFound with the same text. GetIds fails the same way. A failing Get
// still yields a default Share through value(), and host A is left as it was.
TEST(Registry, UnknownAddressIsNotFoundWithTheIpNotFoundText) {
  netShare registry;
  Install(registry, kA, "a", {MakeShare(1, "x")});
  Install(registry, kB, "b");
  registry.DelHost(kB);  // a host that left counts as never known
  for (const char* ip : {kUnknown, kB, ""}) {
    const std::vector<std::pair<const char*, base::Error>> cases = {
        {"Get", registry.Get(1, ip).error()},
        {"Del", registry.Del(1, ip)},
        {"DelIds", registry.DelIds({1}, ip)},
    };
    for (const auto& [op, error] : cases) {
      EXPECT_EQ(error.kind(), base::ErrorKind::kNotFound) << op << " " << ip;
      EXPECT_EQ(error.text(), "ip不存在") << op << " " << ip;
    }
  }
  base::Result<Share> missing = registry.Get(1, kUnknown);
  EXPECT_EQ(missing.value().ShareId, 0);
  EXPECT_EQ(registry.GetIds({1}, kUnknown).error().kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(registry.GetIds({1}, kUnknown).error().text(), "ip不存在");
  EXPECT_EQ(TitlesOf(registry, kA), std::vector<std::string>{"x"});
}

// Get returns the first share with the id on that host only. An id that is missing there,
// including one held by another host, gives an ok result with an empty share, not an error.
TEST(Registry, GetFindsTheFirstShareWithTheIdOrAnEmptyOne) {
  netShare registry;
  Install(registry, kA, "a",
          {MakeShare(1, "one"), MakeShare(2, "first two"), MakeShare(2, "second two")});
  Install(registry, kB, "b", {MakeShare(3, "other host")});
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1, "one"}, {2, "first two"}, {3, ""}, {0, ""}};
  for (const auto& [id, title] : cases) {
    base::Result<Share> got = registry.Get(id, kA);
    ASSERT_TRUE(got.ok()) << id;
    EXPECT_EQ(got.value().Title, title) << id;
    EXPECT_EQ(got.value().ShareId, title.empty() ? 0 : id) << id;
  }
}

// Each tuple is a title, a size and the expected id. GetSame searches across every host. The title
// must match exactly and case-sensitively, and the size must match too. A miss, including the
// empty title, returns ShareId 0.
TEST(Registry, GetSameMatchesTitleExactlyAndSize) {
  netShare registry;
  Install(registry, kA, "a", {MakeShare(1, "report.docx", 100), MakeShare(2, "a.txt", 5)});
  Install(registry, kB, "b", {MakeShare(3, "movie.mkv", 7)});
  const std::vector<std::tuple<std::string, int64_t, int64_t>> cases = {
      {"report.docx", 100, 1}, {"movie.mkv", 7, 3},    {"report.docx", 99, 0},
      {"Report.docx", 100, 0}, {"report.doc", 100, 0}, {"", 0, 0},
  };
  for (const auto& [title, size, id] : cases) {
    EXPECT_EQ(registry.GetSame(title, size).ShareId, id) << title << " " << size;
  }
}

// Del removes only the first share carrying the id and keeps the rest in order. An id that is not
// listed, or an empty host, still succeeds and changes nothing.
TEST(Registry, DelRemovesOnlyTheFirstMatchAndKeepsOrder) {
  struct Case {
    std::vector<Share> shares;
    int64_t id;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{MakeShare(1, "a"), MakeShare(2, "b"), MakeShare(3, "c")}, 2, {"a", "c"}},
      {{MakeShare(1, "a"), MakeShare(2, "b"), MakeShare(3, "c")}, 1, {"b", "c"}},
      {{MakeShare(7, "first"), MakeShare(7, "second"), MakeShare(8, "c")}, 7, {"second", "c"}},
      {{MakeShare(1, "a"), MakeShare(2, "b")}, 9, {"a", "b"}},
      {{}, 1, {}},
  };
  for (const auto& [shares, id, left] : cases) {
    netShare registry;
    Install(registry, kA, "a", shares);
    EXPECT_TRUE(registry.Del(id, kA).ok());
    EXPECT_EQ(TitlesOf(registry, kA), left) << id;
  }
}

// DelIds removes every share whose id is listed, duplicates included ({2} drops both B and B2). It
// ignores unknown ids and does nothing for an empty list. Host B holds the same ids and is never
// touched.
TEST(Registry, DelIdsRemovesEveryListedShareAndKeepsOrder) {
  const auto abc = std::vector<Share>{MakeShare(1, "A"), MakeShare(2, "B"), MakeShare(3, "C")};
  struct Case {
    std::vector<Share> shares;
    std::vector<int64_t> ids;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {abc, {2, 1}, {"C"}},
      {{MakeShare(1, "A")}, {1, 99}, {}},
      {{MakeShare(1, "A"), MakeShare(2, "B"), MakeShare(3, "C"), MakeShare(2, "B2")},
       {2},
       {"A", "C"}},
      {abc, {}, {"A", "B", "C"}},
      {abc, {3, 3}, {"A", "B"}},
  };
  for (const auto& [shares, ids, left] : cases) {
    netShare registry;
    Install(registry, kA, "a", shares);
    Install(registry, kB, "b", abc);
    EXPECT_TRUE(registry.DelIds(ids, kA).ok());
    EXPECT_EQ(TitlesOf(registry, kA), left);
    EXPECT_EQ(TitlesOf(registry, kB), (std::vector<std::string>{"A", "B", "C"}));
  }
}

// The result follows the order of the registry, not the order of the request. An id asked for
// twice is returned twice ({2,2} gives a2, a2). An empty address searches every host.
TEST(Registry, GetIdsKeepsRegistryOrderAndRepeatsDuplicateIds) {
  netShare registry;
  Install(registry, kA, "a", {MakeShare(1, "a1"), MakeShare(2, "a2"), MakeShare(3, "a3")});
  Install(registry, kB, "b", {MakeShare(2, "b2"), MakeShare(4, "b4")});
  struct Case {
    std::vector<int64_t> ids;
    std::string ip;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{3, 1}, kA, {"a1", "a3"}}, {{2, 2}, kA, {"a2", "a2"}}, {{9}, kA, {}}, {{}, kA, {}},
      {{4}, kB, {"b4"}},
  };
  for (const auto& [ids, ip, want] : cases) {
    auto got = registry.GetIds(ids, ip);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Titles(got.value()), want);
  }

  // Over all hosts the host order is not promised: compare as sets.
  auto all = registry.GetIds({2, 4}, "");
  ASSERT_TRUE(all.ok());
  auto titles = Titles(all.value());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"a2", "b2", "b4"}));
}

// Blank text, whitespace and the ideographic space all count as no search. Every host is then
// listed with Sim 1, and ShareCount gives its number of shares. The sort by Ip is needed only
// because the order of hosts is not fixed.
TEST(Registry, LikeNickWithBlankTextListsEveryHostWithSimOne) {
  netShare registry;
  Install(registry, kA, "office-pc", {MakeShare(1, "x"), MakeShare(2, "y")});
  Install(registry, kB, "laptop");
  for (const char* blank : {"", "   ", "\t \n", "\xE3\x80\x80" /* U+3000 */}) {
    auto hosts = registry.LikeNick(blank);
    ASSERT_EQ(hosts.size(), 2u) << blank;
    std::sort(hosts.begin(), hosts.end(),
              [](const HostList& x, const HostList& y) { return x.Ip < y.Ip; });
    EXPECT_EQ(hosts[0].Nick, "office-pc");
    EXPECT_EQ(hosts[0].ShareCount, 2);
    EXPECT_EQ(hosts[1].Ip, kB);
    EXPECT_EQ(hosts[1].ShareCount, 0);
    for (const HostList& h : hosts) EXPECT_EQ(h.Sim, 1.0f) << blank;
  }
}

TEST(Registry, LikeNickKeepsScoresFromPointSevenSortedAscending) {
  // "abcdef" against "zzabc": window 2, the matches a, b, c in order, no common prefix, so
  // J = (3/6 + 3/5 + 3/3) / 3 = 0.7 exactly, with no prefix boost.
  ASSERT_EQ(JaroWinkler(U"abcdef", U"zzabc"), 0.7f);

  netShare registry;
  // The remaining four nicks run from an exact match with other case down to none.
  Install(registry, "10.0.0.1", "zzabc");   // exactly 0.7: kept
  Install(registry, "10.0.0.2", "ABCDEF");  // same letters, other case: 1
  Install(registry, "10.0.0.3", "abcdxf");  // close: between
  Install(registry, "10.0.0.4", "zzzab");   // nothing within the window: dropped
  Install(registry, "10.0.0.5", "qrstuv");  // nothing in common: dropped

  // ABCDEF holds the whole text, so it is a word match and leads; the close names follow.
  auto hosts = registry.LikeNick("abcDEF");
  std::vector<std::string> ips;
  for (const HostList& h : hosts) ips.push_back(h.Ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3"}));
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].Sim, 1.0f);
  EXPECT_EQ(hosts[1].Sim, 0.7f);
  EXPECT_GT(hosts[2].Sim, 0.7f);
  EXPECT_LT(hosts[2].Sim, 1.0f);

  // The search text is not trimmed before scoring.
  auto padded = registry.LikeNick(" abcdef");
  // With the leading space, not even the case-only match reaches a score of 1.
  for (const HostList& h : padded) EXPECT_LT(h.Sim, 1.0f) << h.Nick;
  // Non-ASCII letters are lower-cased too.
  Install(registry, "10.0.0.6", "ÄRGER");
  auto umlaut = registry.LikeNick("ärger");
  ASSERT_EQ(umlaut.size(), 1u);
  EXPECT_EQ(umlaut[0].Ip, "10.0.0.6");
  EXPECT_EQ(umlaut[0].Sim, 1.0f);
}

// The search is split on whitespace, and each word must appear in the nick or the address of a
// single host. "pc 10.0" finds nothing, because no host has both words, and fuzzy scoring does not
// add it back. Matching ignores case, including ü. "laptob" is not a word match, but its score
// against "LAPTOP büro" is close enough to be kept.
TEST(Registry, LikeNickFindsWordsInTheNameOrTheAddressFirst) {
  netShare registry;
  Install(registry, "10.78.0.5", "office-pc");
  Install(registry, "10.0.0.2", "Büro Laptop");
  Install(registry, "192.168.1.78", "laptob");
  struct Case {
    std::string_view search;
    std::vector<std::string> ips;  // in result order
  };
  const std::array<Case, 6> cases{{
      {"10.78", {"10.78.0.5"}},                       // an address, not any 78
      {"LAPTOP büro", {"10.0.0.2", "192.168.1.78"}},  // laptob: close enough to the whole
      {"pc 10.78", {"10.78.0.5"}},                    // one word in the name, one in the address
      {"pc 10.0", {}},
      {"78", {"10.78.0.5", "192.168.1.78"}},
      // The word match first, then the name that is only close.
      {"laptop", {"10.0.0.2", "192.168.1.78"}},
  }};
  for (const auto& [search, ips] : cases) {
    std::vector<std::string> found;
    for (const HostList& h : registry.LikeNick(std::string(search))) found.push_back(h.Ip);
    if (search == "78") std::sort(found.begin(), found.end());  // both scores are 0
    EXPECT_EQ(found, ips) << search;
  }
  // The fuzzy neighbour scores above the word match, yet comes after it.
  const auto laptop = registry.LikeNick("laptop");
  ASSERT_EQ(laptop.size(), 2u);
  EXPECT_GT(laptop[1].Sim, laptop[0].Sim);
  EXPECT_EQ(laptop[0].Sim, JaroWinkler(U"laptop", U"büro laptop"));
}

// Each host gives its own map with host, nick and fileCount as text. The filter keeps only an
// exact, case-sensitive nick ("Beta" and "bet" find nothing). An empty filter lists every host.
TEST(Registry, GetHostListGivesOneSeparateMapPerHost) {
  netShare registry;
  Install(registry, kA, "alpha", {MakeShare(1, "x"), MakeShare(2, "y")});
  Install(registry, kB, "beta");
  using Map = std::map<std::string, std::string>;

  auto all = registry.GetHostList("");
  std::sort(all.begin(), all.end(),
            [](const Map& x, const Map& y) { return x.at("host") < y.at("host"); });
  EXPECT_EQ(all, (std::vector<Map>{{{"host", kA}, {"nick", "alpha"}, {"fileCount", "2"}},
                                   {{"host", kB}, {"nick", "beta"}, {"fileCount", "0"}}}));

  const std::vector<std::pair<std::string, size_t>> filters = {
      {"beta", 1}, {"Beta", 0}, {"bet", 0}, {"alpha", 1}};
  for (const auto& [nick, count] : filters) {
    auto got = registry.GetHostList(nick);
    ASSERT_EQ(got.size(), count) << nick;
    if (count) {
      EXPECT_EQ(got[0].at("nick"), nick);
    }
  }
}

// An empty registry writes a host key with an empty object. Each entry must equal the JSON of the
// host's snapshot record, and the whole form must read back as a HostMap.
TEST(Registry, JsonFormHasOnlyTheHostKey) {
  netShare registry;
  EXPECT_EQ(DumpJson(registry.ToJson()), R"({"host":{}})");

  Install(registry, kA, "a", {MakeShare(5, "x")});
  nlohmann::ordered_json j = registry.ToJson();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 1u);
  ASSERT_TRUE(j.contains("host"));
  EXPECT_EQ(j["host"].size(), 1u);
  EXPECT_EQ(j["host"][kA], nlohmann::ordered_json(registry.Snapshot().at(kA)));
  EXPECT_EQ(j["host"][kA]["share"][0]["shareId"], 5);

  auto back = FromJson<HostMap>(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().at(kA).Share.at(0).Title, "x");
}

// Run under TSan in CI: reading and writing operations from several threads.
TEST(Registry, ManyThreadsKeepEveryHostConsistent) {
  netShare registry;
  constexpr int kWriters = 3;
  constexpr int kRounds = 200;
  auto ipOf = [](int w) { return "10.0.1." + std::to_string(w); };
  for (int w = 0; w < kWriters; ++w) Install(registry, ipOf(w), "host" + std::to_string(w));

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string ip = ipOf(w);
      for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < 3; ++k) {
          Share share = MakeShare(3 * i + k, k == 0 ? "keep" : k == 1 ? "del" : "delIds");
          share.Ip = ip;
          share.LocalPath = "/f/" + std::to_string(3 * i + k);
          EXPECT_EQ(registry.AddLocalShare(share), netShare::Added::kAdded);
        }
        EXPECT_TRUE(registry.Del(3 * i + 1, ip).ok());
        EXPECT_TRUE(registry.DelIds({3 * i + 2}, ip).ok());
        if (i % 50 == 0) {
          EXPECT_EQ(registry.SetNick(ip, "host" + std::to_string(w) + "-" + std::to_string(i)),
                    netShare::Renamed::kChanged);
        }
      }
    });
  }
  // The reader calls every read operation in a loop until done is set. It runs for the whole time
  // the writers are working.
  threads.emplace_back([&] {
    while (!done) {
      (void)registry.Get(0, ipOf(0));
      (void)registry.GetSame("keep", 10);
      (void)registry.GetIds({0, 3, 6}, "");
      (void)registry.LikeNick("host");
      (void)registry.GetHostList("");
      (void)registry.ToJson();
      (void)registry.OtherHostsShares(ipOf(1), [](const Share& s) { return s.Title == "keep"; });
      (void)registry.GetExts("");
      (void)registry.ShareCount(ipOf(2));
    }
  });
  // The writers are joined before done is set. The reader is the last thread in the vector and is
  // joined last.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();

  // Each host must end with exactly kRounds shares, with ids 0, 3, 6 and so on up to 597.
  for (int w = 0; w < kWriters; ++w) {
    const std::vector<Share> shares = registry.GetShares(ipOf(w)).value();
    ASSERT_EQ(shares.size(), size_t(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(shares[i].ShareId, 3 * i);
  }
}

// AddLocalShare appends a new share at the end. A path that is already listed reports
// kAlreadyListed even under another id, and an unknown host reports kNoHost. SetExpireTime reports
// whether it changed anything, and only the first of the two shares with id 2 takes the expiry.
TEST(Registry, LocalShareEditsReportWhatTheyFound) {
  netShare registry;
  auto local = [](const char* ip, int64_t id, const char* path) {
    Share s = MakeShare(id, path);
    s.Ip = ip;
    s.LocalPath = path;
    return s;
  };
  Install(registry, kA, "a", {local(kA, 1, "/one"), local(kA, 2, "/two"), local(kA, 2, "/2b")});

  const std::vector<std::pair<Share, netShare::Added>> adds = {
      {local(kA, 3, "/three"), netShare::Added::kAdded},
      {local(kA, 4, "/one"), netShare::Added::kAlreadyListed},  // same path, other id
      {local(kUnknown, 5, "/five"), netShare::Added::kNoHost},
  };
  for (const auto& [share, want] : adds) EXPECT_EQ(registry.AddLocalShare(share), want);
  EXPECT_EQ(TitlesOf(registry, kA), (std::vector<std::string>{"/one", "/two", "/2b", "/three"}));

  // The first share with the id takes the expiry; an unknown id or host changes nothing.
  EXPECT_TRUE(registry.SetExpireTime(kA, 2, 99));
  EXPECT_FALSE(registry.SetExpireTime(kA, 9, 99));
  EXPECT_FALSE(registry.SetExpireTime(kUnknown, 2, 99));
  std::vector<int64_t> expiries;
  const std::vector<Share> shares = registry.GetShares(kA).value();
  for (const Share& s : shares) expiries.push_back(s.ExpireTime);
  EXPECT_EQ(expiries, (std::vector<int64_t>{0, 99, 0, 0}));
}

// The host starts one short of kMaxSharesPerHost. One more share is added and the next is kFull. A
// path already listed reports kAlreadyListed even when the host is full, and the count stays
// exactly at the cap.
TEST(Registry, LocalSharesStopAtTheShareCap) {
  netShare registry;
  std::vector<Share> listed;
  for (size_t i = 1; i < kMaxSharesPerHost; ++i) {
    Share s = MakeShare(static_cast<int64_t>(i), "t");
    s.Ip = kA;
    s.LocalPath = "/" + std::to_string(i);
    listed.push_back(std::move(s));
  }
  Install(registry, kA, "a", listed);
  auto local = [](int64_t id, std::string path) {
    Share s = MakeShare(id, "t");
    s.Ip = kA;
    s.LocalPath = std::move(path);
    return s;
  };
  EXPECT_EQ(registry.AddLocalShare(local(-1, "/last")), netShare::Added::kAdded);
  EXPECT_EQ(registry.AddLocalShare(local(-2, "/over")), netShare::Added::kFull);
  EXPECT_EQ(registry.AddLocalShare(local(-3, "/1")), netShare::Added::kAlreadyListed);
  EXPECT_EQ(registry.ShareCount(kA), kMaxSharesPerHost);
}

// An unknown address gives a count of 0, and empty GetShares and GetHost results. GetExts keeps
// the listing order and the case as written. Across all hosts it does not remove duplicates, so
// ".doc" appears twice. OtherHostsShares leaves out the named host and applies the predicate. Host
// c has no shares, so leaving it out still returns the documents of both A and B.
TEST(Registry, ReadingOperationsCopyOneHostOrAllOthers) {
  netShare registry;
  Share doc = MakeShare(1, "a.doc");
  doc.Ext = ".doc";
  Share mp4 = MakeShare(2, "b.mp4");
  mp4.Ext = ".MP4";
  Install(registry, kA, "a", {doc, mp4});
  Install(registry, kB, "b", {doc});
  Install(registry, kUnknown, "c");

  EXPECT_EQ(registry.ShareCount(kA), 2u);
  EXPECT_EQ(registry.ShareCount("10.9.9.9"), 0u);
  EXPECT_FALSE(registry.GetShares("10.9.9.9"));
  EXPECT_FALSE(registry.GetHost("10.9.9.9"));
  EXPECT_EQ(registry.GetHost(kB).value().Nick, "b");

  EXPECT_EQ(registry.GetExts(kA), (std::vector<std::string>{".doc", ".MP4"}));
  EXPECT_EQ(registry.GetExts(kUnknown), std::vector<std::string>{});
  EXPECT_EQ(registry.GetExts("10.9.9.9"), std::vector<std::string>{});
  auto every = registry.GetExts("");
  std::sort(every.begin(), every.end());
  EXPECT_EQ(every, (std::vector<std::string>{".MP4", ".doc", ".doc"}));

  auto all = [](const Share&) { return true; };
  auto others = registry.OtherHostsShares(kA, all);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Ip, kB);
  auto docs = registry.OtherHostsShares(kUnknown, [](const Share& s) { return s.Ext == ".doc"; });
  EXPECT_EQ(docs.size(), 2u);
}

// SetNick reports kSame when the name does not differ and kNoHost for an unknown address. It never
// creates a host.
TEST(Registry, SetNickComparesAndSetsInOneStep) {
  netShare registry;
  Install(registry, kA, "old");
  EXPECT_EQ(registry.SetNick(kA, "new"), netShare::Renamed::kChanged);
  EXPECT_EQ(registry.SetNick(kA, "new"), netShare::Renamed::kSame);
  EXPECT_EQ(registry.SetNick(kUnknown, "x"), netShare::Renamed::kNoHost);
  EXPECT_EQ(registry.GetHost(kA).value().Nick, "new");
  EXPECT_EQ(registry.Snapshot().count(kUnknown), 0u);
}

// PutHost files the record under its first argument and overwrites the address the record gives
// for itself and for each of its shares. Its result reports the stored nick and share count.
TEST(RegistryLimits, PutHostFilesTheRecordUnderTheAddressItCameFrom) {
  netShare registry;
  HostData claimed{"mallory", kB, {MakeShare(1, "evil.exe")}};
  claimed.Share[0].Ip = kB;
  const auto stored = registry.PutHost(kA, claimed, kUnknown);
  EXPECT_EQ(stored.nick, "mallory");
  EXPECT_EQ(stored.shareCount, 1u);
  const HostMap hosts = registry.Snapshot();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts.at(kA).Ip, kA);
  EXPECT_EQ(hosts.at(kA).Share.at(0).Ip, kA);
}

// The budget the limit tests fill: small enough that filling it several times stays quick under
// the sanitizers, large enough that the records' fixed parts are a small part of it.
constexpr size_t kBudget = size_t{1} << 20;

// A record of `shares` shares whose titles carry about `bytes` in all.
HostData BigRecord(const std::string& nick, size_t bytes, size_t shares = 8) {
  // Each title holds bytes/shares characters, so integer division can drop a remainder. The empty
  // address is filled in by PutHost.
  HostData host{nick, "", {}};
  for (size_t i = 0; i < shares; ++i)
    host.Share.push_back(MakeShare(static_cast<int64_t>(i + 1), std::string(bytes / shares, 't')));
  return host;
}

// A few senders of large records only ever push out one another: small hosts and this host
// stay, and the registry keeps within its byte budget however often the large ones refresh.
TEST(RegistryLimits, LargeRecordsPushOutOnlyOneAnotherNeverSmallHostsOrThisOne) {
  // Own takes a quarter of the budget, and the 20 small hosts take little. Whenever a new large
  // record arrives, the one large record already held must go, not a small host or own.
  // HeldBytes(own) must stay at most kBudget after every put.
  netShare registry(kBudget);
  const std::string own = "10.1.0.0";
  Install(registry, own, "me", {MakeShare(1, std::string(kBudget / 4, 'o'))});
  auto small = [](int i) { return "10.2.0." + std::to_string(i); };
  auto large = [](int i) { return "10.3.0." + std::to_string(i); };
  for (int i = 0; i < 20; ++i) {
    HostData host{"small " + std::to_string(i), "", {MakeShare(1, "a.txt"), MakeShare(2, "b.txt")}};
    ASSERT_TRUE(registry.PutHost(small(i), host, own).kept);
  }
  // Each large record and its text take well over half the budget.
  const HostData big = BigRecord("big", kBudget / 3);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", sender " + std::to_string(i));
      // The newest of equal records is kept: the one heard from least recently goes.
      EXPECT_TRUE(registry.PutHost(large(i), big, own).kept);
      const HostMap hosts = registry.Snapshot();
      for (int k = 0; k < 20; ++k) ASSERT_EQ(hosts.count(small(k)), 1u) << small(k);
      ASSERT_EQ(hosts.count(own), 1u);
      int largeHeld = 0;
      for (int k = 0; k < 8; ++k) largeHeld += static_cast<int>(hosts.count(large(k)));
      EXPECT_EQ(largeHeld, 1);
      EXPECT_EQ(hosts.count(large(i)), 1u);
      EXPECT_LE(registry.HeldBytes(own), kBudget);
    }
  }
}

// A record over the budget is refused, but the result still carries its nick. The record
// previously held at that address is removed too. At two thirds of the budget the fields fit, but
// the fields plus their peer text do not, so that record is refused as well.
TEST(RegistryLimits, ARecordLargerThanTheWholeBudgetIsNotKept) {
  netShare registry(kBudget);
  const std::string own = "10.1.0.0";
  Install(registry, own, "me");
  ASSERT_TRUE(registry.PutHost(kA, HostData{"before", "", {MakeShare(1, "a")}}, own).kept);
  ASSERT_TRUE(registry.PutHost(kB, HostData{"other", "", {MakeShare(1, "b")}}, own).kept);

  const auto stored = registry.PutHost(kA, BigRecord("huge", kBudget + 1), own);
  EXPECT_FALSE(stored.kept);
  EXPECT_EQ(stored.nick, "huge");
  // Its older record is gone with it; the others stay.
  EXPECT_FALSE(registry.GetHost(kA));
  EXPECT_TRUE(registry.GetHost(kB));
  // Fields alone within the budget, but not with the text peers are served: not kept either.
  EXPECT_FALSE(registry.PutHost(kA, BigRecord("twice", kBudget * 2 / 3), own).kept);
  EXPECT_FALSE(registry.GetHost(kA));
  // This host's own record is never dropped, whatever its size.
  EXPECT_TRUE(registry.PutHost(own, BigRecord("me", kBudget + 1), own).kept);
  EXPECT_TRUE(registry.GetHost(own));
}

// A record that grows in place (new-share datagrams) is held to the same budget.
TEST(RegistryLimits, SharesAnnouncedPastTheBudgetDropTheLargestRecord) {
  // B starts near a third of the budget, and the announced share adds three quarters more, so B
  // alone exceeds the budget. AddShare returns a result with taken false, B is dropped as the
  // largest record, and A stays.
  netShare registry(kBudget);
  const std::string own = "10.1.0.0";
  Install(registry, own, "me");
  ASSERT_TRUE(registry.PutHost(kA, HostData{"small", "", {MakeShare(1, "a")}}, own).kept);
  ASSERT_TRUE(registry.PutHost(kB, BigRecord("grows", kBudget / 3), own).kept);
  const size_t before = registry.HeldBytes(own);

  Share more = MakeShare(100, std::string(kBudget * 3 / 4, 'm'));
  more.Ip = kB;
  const auto announced = registry.AddShare(more, own);
  ASSERT_TRUE(announced);
  EXPECT_FALSE(announced->taken);  // its host was the largest and went
  EXPECT_FALSE(registry.GetHost(kB));
  EXPECT_TRUE(registry.GetHost(kA));
  EXPECT_LT(registry.HeldBytes(own), before);
}

// "/host" serves each record's text; it is made share by share, equal to the whole record's
// JSON with local paths emptied, and made again after any change in place.
TEST(RegistryPeerTexts, TextIsThePeersViewAndFollowsChanges) {
  // The odd share mixes a quote, a backslash, a control byte, invalid UTF-8 and non-ASCII text.
  // Its LocalPath must not reach the text peers see.
  Share odd = MakeShare(7, "quote\" back\\slash \x01 ctl \xff\xfe bad utf-8 名字");
  odd.LocalPath = "/home/me/secret";
  odd.Ext = ".名";
  odd.ExpireTime = -5;
  const std::vector<HostData> records = {
      {"empty", "10.0.0.1", {}},
      {"one", "10.0.0.2", {MakeShare(1, "a.txt")}},
      {"odd \"nick\"", "10.0.0.3", {MakeShare(1, "a"), odd, MakeShare(-9, "")}},
  };
  // The text built share by share must equal a full dump of the ForPeers view, for empty, single
  // and odd records alike.
  for (const HostData& record : records)
    EXPECT_EQ(PeerJsonText(record), DumpJson(nlohmann::ordered_json(ForPeers(record))))
        << record.Nick;

  netShare registry;
  const std::string own = "10.1.0.0";
  for (const HostData& record : records) registry.PutHost(record.Ip, record, own);
  auto textOf = [&registry](const std::string& ip) {
    for (const auto& [address, text] : registry.PeerTexts())
      if (address == ip) return *text;
    return std::string("<none>");
  };
  auto expected = [&registry](const std::string& ip) {
    return DumpJson(nlohmann::ordered_json(ForPeers(registry.GetHost(ip).value())));
  };
  EXPECT_EQ(textOf("10.0.0.3"), expected("10.0.0.3"));
  EXPECT_EQ(textOf("10.0.0.3").find("secret"), std::string::npos);

  // Each change alters one of the two hosts in place. Del(1) removes a.txt, and DelIds({2})
  // removes the b.txt added by the step before it. The text must change, and it must equal a fresh
  // rebuild afterwards.
  const std::vector<std::function<void()>> changes = {
      [&] { registry.SetNick("10.0.0.2", "renamed"); },
      [&] {
        Share added = MakeShare(2, "b.txt");
        added.Ip = "10.0.0.2";
        registry.AddShare(added, own);
      },
      [&] { (void)registry.Del(1, "10.0.0.2"); },
      [&] { (void)registry.DelIds({2}, "10.0.0.2"); },
      [&] { registry.SetExpireTime("10.0.0.3", 7, 99); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string before = textOf("10.0.0.2") + textOf("10.0.0.3");
    changes[i]();
    const std::string after = textOf("10.0.0.2") + textOf("10.0.0.3");
    EXPECT_NE(after, before) << "change " << i;
    EXPECT_EQ(textOf("10.0.0.2"), expected("10.0.0.2")) << "change " << i;
    EXPECT_EQ(textOf("10.0.0.3"), expected("10.0.0.3")) << "change " << i;
  }
}

// Own plus kMaxHosts-1 peers fill the cap. After Touch, address(1) is the one heard from least
// recently, so the new host pushes it out. Own is never chosen.
TEST(RegistryLimits, BeyondTheHostCapTheLeastRecentlyHeardGoesNeverTheOwn) {
  netShare registry;
  const std::string own = "10.1.0.0";
  Install(registry, own, "me");
  // Addresses are spread 250 to each third octet; for example, i = 251 gives 10.2.1.1.
  auto address = [](size_t i) {
    return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  for (size_t i = 0; i < kMaxHosts - 1; ++i)
    registry.PutHost(address(i), HostData{"h", "", {}}, own);
  ASSERT_EQ(registry.Snapshot().size(), kMaxHosts);
  // The first peer speaks again, so the second is now the one heard from least recently.
  registry.Touch(address(0));
  registry.PutHost("10.3.0.1", HostData{"new", "", {}}, own);
  const HostMap hosts = registry.Snapshot();
  EXPECT_EQ(hosts.size(), kMaxHosts);
  EXPECT_EQ(hosts.count(own), 1u);
  EXPECT_EQ(hosts.count(address(0)), 1u);
  EXPECT_EQ(hosts.count(address(1)), 0u);
  EXPECT_EQ(hosts.count("10.3.0.1"), 1u);

  // A rename is news from the host too; a host that left and came back is new again.
  EXPECT_EQ(registry.SetNick(address(2), "renamed"), netShare::Renamed::kChanged);
  registry.DelHost(address(0));
  registry.PutHost(address(0), HostData{"back", "", {}}, own);
  registry.PutHost("10.3.0.2", HostData{"newer", "", {}}, own);
  const HostMap after = registry.Snapshot();
  EXPECT_EQ(after.size(), kMaxHosts);
  EXPECT_EQ(after.count(address(2)), 1u);
  EXPECT_EQ(after.count(address(3)), 0u);
  EXPECT_EQ(after.count(address(0)), 1u);
  EXPECT_EQ(after.count("10.3.0.2"), 1u);
}

// The cases run in sequence on one registry, so the titles build up from case to case. A listed id
// is replaced in its own slot, and an unknown host gives no result at all. A full host gives a
// result with taken false, and its share count stays at the cap.
TEST(RegistryLimits, AddShareReplacesAListedIdAndStopsAtTheShareCap) {
  netShare registry;
  Install(registry, kA, "a", {MakeShare(1, "one"), MakeShare(2, "two")});
  struct Case {
    const char* name;
    Share share;
    bool known;
    bool taken;
    std::vector<std::string> titles;
  };
  auto from = [](const char* ip, Share s) {
    s.Ip = ip;
    return s;
  };
  const std::vector<Case> cases = {
      {"new id is appended", from(kA, MakeShare(3, "three")), true, true, {"one", "two", "three"}},
      {"listed id is replaced in place",
       from(kA, MakeShare(1, "uno")),
       true,
       true,
       {"uno", "two", "three"}},
      {"unknown host changes nothing",
       from(kUnknown, MakeShare(4, "x")),
       false,
       false,
       {"uno", "two", "three"}},
  };
  for (const auto& [name, share, known, taken, titles] : cases) {
    auto announced = registry.AddShare(share);
    EXPECT_EQ(announced.has_value(), known) << name;
    if (announced) {
      EXPECT_EQ(announced->taken, taken) << name;
    }
    EXPECT_EQ(TitlesOf(registry, kA), titles) << name;
  }

  std::vector<Share> full;
  for (size_t i = 0; i < kMaxSharesPerHost; ++i)
    full.push_back(MakeShare(static_cast<int64_t>(i + 1), "f"));
  Install(registry, kB, "b", std::move(full));
  auto refused = registry.AddShare(from(kB, MakeShare(-5, "one too many")));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->taken);
  EXPECT_EQ(refused->shareCount, kMaxSharesPerHost);
}

// The loop writes kMaxSharesPerHost entries, each followed by a comma, and the last line adds one
// more, so the list is one past the cap. The nick is allowed at exactly kMaxNickBytes. The nesting
// and token-length cases each go one past their bound.
TEST(RegistryLimits, PeerRecordsOverTheirLimitsAreRefused) {
  std::string manyShares = R"({"nick":"x","share":[)";
  for (size_t i = 0; i < kMaxSharesPerHost; ++i) manyShares += R"({"shareId":1},)";
  manyShares += R"({"shareId":1}]})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"nick at the limit", R"({"nick":")" + std::string(kMaxNickBytes, 'n') + R"("})", true},
      {"nick over the limit", R"({"nick":")" + std::string(kMaxNickBytes + 1, 'n') + R"("})",
       false},
      {"one share more than a host may list", manyShares, false},
      {"nested past the depth bound",
       std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
      {"a bare token past the length bound",
       R"({"share":)" + std::string(kMaxJsonTokenBytes + 1, '1') + "}", false},
  };
  for (const auto& [name, text, ok] : cases) {
    auto host = FromJsonText<HostData>(text);
    EXPECT_EQ(host.ok(), ok) << name << ": " << host.error().text();
  }
}

// The cases show that Bounds holds the nesting depth, then the length of one token, then the
// number of tokens. Brackets and an escaped quote inside a string count as text. A key and a value
// each count as one token, so three pairs make six and exceed five. Whitespace counts as nothing.
TEST(JsonShapeGuard, CountsDepthTokensAndTokenLengthOutsideAndInsideTexts) {
  struct Case {
    const char* name;
    std::string text;
    JsonShapeGuard::Bounds bounds;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"depth at the bound", "[[1]]", {2, 10, 10}, true},
      {"depth past the bound", "[[[1]]]", {2, 10, 10}, false},
      {"brackets inside a text do not nest", R"(["[[[[{{{{"])", {1, 20, 10}, true},
      {"an escaped quote does not end the text", R"(["ab\"cd"])", {1, 20, 2}, true},
      {"tokens at the bound: keys and values count", R"({"a":1,"b":2})", {1, 10, 5}, true},
      {"tokens past the bound", R"({"a":1,"b":2,"c":3})", {1, 10, 5}, false},
      {"white space between tokens counts nothing", "[ 1 , 2 ]", {1, 1, 3}, true},
  };
  for (const auto& [name, text, bounds, accepted] : cases) {
    JsonShapeGuard guard(bounds);
    bool all = true;
    // The && stops feeding characters once Accept has refused one. error() must then agree with
    // the outcome.
    for (char c : text) all = all && guard.Accept(c);
    EXPECT_EQ(all, accepted) << name;
    EXPECT_EQ(guard.error().ok(), accepted) << name;
  }
}

}  // namespace
}  // namespace common
