// Upload reception: the naming rules on their own and POST "/upload" on a real peer API server
// (127.0.0.1, ephemeral port) with a real store in a temp folder. Bodies are written by hand so
// that names reach the server exactly as a hostile client sends them (the temporary file:
// part_file_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_name.h"
#include "common/process_state.h"
#include "common/records_json.h"
#include "http/embedded_files.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/signing.h"
#include "lanHttp/upload_names.h"
#include "lanHttp/upload_space.h"
#include "loopback_http.h"
#include "platform/part_file.h"
#include "platform/unique_fd.h"
#include "protocol/protocol.h"
#include "raw_store.h"
#include "share_disk_faults.h"
#include "sqlite/store.h"
#include "test_http_client.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using lanHttp::ExistingFile;
using lanHttp::NameChoice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;
using namespace std::string_literals;

constexpr std::string_view kKey = "TestSignKey-12345";
// A refusal's text, exactly as phones and peers have always read it, and the name of it that
// pages in another language read.
struct Refusal {
  std::string_view msg;
  std::string_view msgCode;
};
constexpr Refusal kNoUploadFile{"未获取到上传文件。", "no_upload_file"};
constexpr Refusal kDiskFull{"电脑硬盘空间不足。", "disk_full"};
constexpr Refusal kSaveError{"保存文件错误。", "save_error"};
constexpr int64_t kPhoneTime = 1700000000123;  // ms, with a millisecond part

// ---------------------------------------------------------------------------------------------
// Naming rules

TEST(UploadNames, NumberedNamesGrowFromThePreviousCandidate) {
  const std::array<std::pair<std::string, std::vector<std::string>>, 4> cases{{
      {"photo.jpg", {"photo(1).jpg", "photo(1)(2).jpg", "photo(1)(2)(3).jpg"}},
      {"README", {"README(1)", "README(1)(2)"}},
      {"archive.tar.gz", {"archive.tar(1).gz", "archive.tar(1)(2).gz"}},
      {".bashrc", {"(1).bashrc", "(1)(2).bashrc"}},
  }};
  for (const auto& [name, expected] : cases) {
    const std::string ext = common::ExtensionOf(name);
    std::string current = name;
    std::vector<std::string> got;
    for (int j = 1; j <= static_cast<int>(expected.size()); ++j)
      got.push_back(current = lanHttp::NextNumberedName(current, ext, j));
    EXPECT_EQ(got, expected) << name;
  }
}

TEST(UploadNames, NumberedNamesOfALongNameStayWithinTheLimit) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "汉";
  const std::string name = *common::SafeFileName(chinese + ".txt");
  std::string current = name;
  for (int j = 1; j <= lanHttp::kMaxNumberedName; ++j) {
    current = lanHttp::NextNumberedName(current, ".txt", j);
    ASSERT_LE(current.size(), common::kMaxNameBytes) << j;
    ASSERT_TRUE(current.ends_with("(" + std::to_string(j) + ").txt")) << current;
    ASSERT_TRUE(velmo_test::WholeUtf8(current)) << j;
  }
}

// A share folder as the name chooser sees it.
struct FolderCase {
  std::string description;
  std::map<std::string, ExistingFile> folder;
  NameChoice::Kind kind;
  std::string name;
};

TEST(UploadNames, ChoiceRecognisesFilesReceivedBefore) {
  constexpr int64_t kSize = 5;
  constexpr int64_t kTime = kPhoneTime;
  const ExistingFile same{true, kSize, kTime};
  const ExistingFile sameSizeOtherTime{true, kSize, kTime + 1};
  const ExistingFile otherSize{true, kSize + 1, kTime};
  const ExistingFile folderEntry{false, kSize, kTime};
  using Kind = NameChoice::Kind;
  std::map<std::string, ExistingFile> full{{"a.txt", otherSize}};
  std::string current = "a.txt";
  for (int j = 1; j <= lanHttp::kMaxNumberedName; ++j)
    full[current = lanHttp::NextNumberedName(current, ".txt", j)] = otherSize;

  const std::vector<FolderCase> cases{
      {"empty folder", {}, Kind::kSave, "a.txt"},
      {"same size and time", {{"a.txt", same}}, Kind::kReceivedBefore, "a.txt"},
      {"same size, other time", {{"a.txt", sameSizeOtherTime}}, Kind::kSave, "a(1).txt"},
      {"numbered copy of the same size",
       {{"a.txt", sameSizeOtherTime}, {"a(1).txt", sameSizeOtherTime}},
       Kind::kReceivedBefore,
       "a(1).txt"},
      {"other size", {{"a.txt", otherSize}}, Kind::kSave, "a(1).txt"},
      {"two other sizes",
       {{"a.txt", otherSize}, {"a(1).txt", otherSize}},
       Kind::kSave,
       "a(1)(2).txt"},
      {"a folder is never the file",
       {{"a.txt", folderEntry}, {"a(1).txt", folderEntry}},
       Kind::kSave,
       "a(1)(2).txt"},
      {"all 99 numbered names taken", full, Kind::kNoFreeName, ""},
  };
  for (const auto& [description, folder, kind, name] : cases) {
    std::vector<std::string> asked;
    const auto choice = lanHttp::ChooseUploadName(
        "a.txt", ".txt", kSize, kTime,
        [&, &folder = folder](const std::string& candidate) -> std::optional<ExistingFile> {
          asked.push_back(candidate);
          auto it = folder.find(candidate);
          if (it == folder.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(choice.kind, kind) << description;
    EXPECT_EQ(choice.name, name) << description;
    EXPECT_LE(asked.size(), static_cast<std::size_t>(lanHttp::kMaxNumberedName + 1)) << description;
  }
}

// A name whose file was compared with the upload and holds other bytes never counts as the
// upload received before; the next numbered name is tried instead.
TEST(UploadNames, NamesKnownToHoldOtherBytesAreNeverReceivedBefore) {
  constexpr int64_t kSize = 5;
  const ExistingFile same{true, kSize, kPhoneTime};
  const ExistingFile sameSize{true, kSize, kPhoneTime + 1};
  using Kind = NameChoice::Kind;
  const std::map<std::string, ExistingFile> folder{
      {"a.txt", same}, {"a(1).txt", sameSize}, {"a(1)(2).txt", sameSize}};
  const std::vector<std::tuple<std::set<std::string>, Kind, std::string>> cases{
      {{}, Kind::kReceivedBefore, "a.txt"},
      {{"a.txt"}, Kind::kReceivedBefore, "a(1).txt"},
      {{"a.txt", "a(1).txt"}, Kind::kReceivedBefore, "a(1)(2).txt"},
      {{"a.txt", "a(1).txt", "a(1)(2).txt"}, Kind::kSave, "a(1)(2)(3).txt"},
      {{"a(1).txt"}, Kind::kReceivedBefore, "a.txt"},
  };
  for (const auto& [otherBytes, kind, name] : cases) {
    const auto choice = lanHttp::ChooseUploadName(
        "a.txt", ".txt", kSize, kPhoneTime,
        [&](const std::string& candidate) -> std::optional<ExistingFile> {
          auto it = folder.find(candidate);
          if (it == folder.end()) return std::nullopt;
          return it->second;
        },
        otherBytes);
    EXPECT_EQ(choice.kind, kind) << otherBytes.size();
    EXPECT_EQ(choice.name, name) << otherBytes.size();
  }
}

TEST(UploadSpace, ReserveIsTheLargerOfOneGibibyteAndFivePercent) {
  constexpr int64_t GiB = int64_t{1} << 30;
  const std::array<std::pair<int64_t, int64_t>, 5> cases{{
      {0, GiB},
      {10 * GiB, GiB},
      {20 * GiB, GiB},
      {100 * GiB, 5 * GiB},
      {int64_t{4} << 40, (int64_t{4} << 40) / 100 * 5},
  }};
  for (const auto& [total, reserve] : cases)
    EXPECT_EQ(lanHttp::UploadReserve(total), reserve) << total;
}

// Room = free - reserve - what the uploads in flight hold; a declared body may exceed its
// file by the framing allowance.
TEST(UploadSpace, ClaimsCountTheReserveAndTheUploadsInFlight) {
  constexpr int64_t GiB = int64_t{1} << 30;
  constexpr int64_t kFraming = lanHttp::kFramingAllowance;
  const common::DiskUsage disk{10 * GiB, GiB + 1000, 0};  // 1000 bytes above the reserve
  struct Case {
    const char* what;
    int64_t heldByOthers;              // claimed by an upload still in flight
    std::optional<uint64_t> declared;  // Content-Length
    std::optional<int64_t> granted;    // nullopt: refused
  };
  const std::vector<Case> cases{
      {"small body", 0, 400, 400},
      {"exactly the room", 0, 1000, 1000},
      {"room plus framing", 0, 1000 + kFraming, 1000},
      {"one byte past room and framing", 0, 1001 + kFraming, std::nullopt},
      {"undeclared length takes the room", 0, std::nullopt, 1000},
      {"another upload holds part", 600, 400, 400},
      {"another upload holds part, too big", 600, 401 + kFraming, std::nullopt},
      {"another upload holds all", 1000, 1, std::nullopt},
      {"another upload holds all, undeclared", 1000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    lanHttp::UploadSpace space;
    std::optional<lanHttp::UploadSpace::Claim> other;
    if (c.heldByOthers > 0) other = space.Take(c.heldByOthers, disk);
    ASSERT_EQ(space.InFlight(), c.heldByOthers) << c.what;
    auto claim = space.Take(c.declared, disk);
    ASSERT_EQ(claim.has_value(), c.granted.has_value()) << c.what;
    if (claim) {
      EXPECT_EQ(claim->bytes(), *c.granted) << c.what;
    }
    EXPECT_EQ(space.InFlight(), c.heldByOthers + (claim ? claim->bytes() : 0)) << c.what;
  }
  // Below the reserve nothing fits, not even an empty body.
  lanHttp::UploadSpace space;
  EXPECT_FALSE(space.Take(0, common::DiskUsage{10 * GiB, GiB, 0}));
  EXPECT_FALSE(space.Take(0, common::DiskUsage{100 * GiB, 5 * GiB, 0}));
  EXPECT_TRUE(space.Take(0, common::DiskUsage{100 * GiB, 5 * GiB + 1, 0}));
}

// An upload without a length holds one step at a time, so uploads beside it still find room;
// a claim grows by the shortfall or a step, out of what the others leave.
TEST(UploadSpace, UndeclaredLengthClaimsInStepsAsItsFileGrows) {
  constexpr int64_t GiB = int64_t{1} << 30;
  constexpr int64_t kStep = lanHttp::kClaimStepBytes;
  const common::DiskUsage disk{10 * GiB, GiB + 3 * kStep, 0};  // three steps above the reserve
  lanHttp::UploadSpace space;
  auto undeclared = space.Take(std::nullopt, disk);
  ASSERT_TRUE(undeclared);
  EXPECT_EQ(undeclared->bytes(), kStep);
  auto declared = space.Take(uint64_t{kStep}, disk);  // old rule: refused, the room was taken
  ASSERT_TRUE(declared);
  EXPECT_EQ(space.InFlight(), 2 * kStep);

  struct Case {
    int64_t fileBytes;
    bool covered;
    int64_t claimAfter;
  };
  const std::vector<Case> cases{
      {kStep, true, kStep},                // within the claim: nothing changes
      {kStep + 1, true, 2 * kStep},        // one byte over: one more step
      {2 * kStep + 10, false, 2 * kStep},  // the declared upload holds the rest
  };
  for (const auto& [fileBytes, covered, claimAfter] : cases) {
    EXPECT_EQ(undeclared->Cover(fileBytes), covered) << fileBytes;
    EXPECT_EQ(undeclared->bytes(), claimAfter) << fileBytes;
    EXPECT_EQ(space.InFlight(), kStep + claimAfter) << fileBytes;
  }
  declared.reset();
  // A shortfall larger than a step is taken whole; the room bounds the step.
  EXPECT_TRUE(undeclared->Cover(3 * kStep));
  EXPECT_EQ(undeclared->bytes(), 3 * kStep);
  EXPECT_FALSE(undeclared->Cover(3 * kStep + 1));
  EXPECT_EQ(space.InFlight(), 3 * kStep);
  undeclared.reset();
  EXPECT_EQ(space.InFlight(), 0);
}

TEST(UploadSpace, AClaimIsHeldUntilItsUploadEnds) {
  constexpr int64_t GiB = int64_t{1} << 30;
  const common::DiskUsage disk{10 * GiB, GiB + 1000, 0};
  lanHttp::UploadSpace space;
  auto first = space.Take(700, disk);
  ASSERT_TRUE(first);
  EXPECT_FALSE(space.Take(301 + lanHttp::kFramingAllowance, disk));  // both read the same disk
  {
    auto moved = std::move(*first);  // the claim moves with its upload, not released twice
    first.reset();
    EXPECT_EQ(space.InFlight(), 700);
  }
  EXPECT_EQ(space.InFlight(), 0);
  auto second = space.Take(1000, disk);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes(), 1000);
}

TEST(UploadNames, DeclaredLengthBeyondFreeSpaceAndFramingCannotFit) {
  constexpr int64_t kFree = 1000;
  const std::array<std::pair<std::optional<uint64_t>, bool>, 5> cases{{
      {std::nullopt, false},  // chunked: only the bytes received count
      {0, false},
      {kFree + lanHttp::kFramingAllowance, false},
      {kFree + lanHttp::kFramingAllowance + 1, true},
      {UINT64_MAX, true},
  }};
  for (const auto& [length, refused] : cases)
    EXPECT_EQ(lanHttp::DeclaredBodyCannotFit(length, kFree), refused)
        << (length ? std::to_string(*length) : "none");
  EXPECT_TRUE(lanHttp::DeclaredBodyCannotFit(lanHttp::kFramingAllowance + 1, -5));
}

// ---------------------------------------------------------------------------------------------
// Helpers for the upload tests

// The names in `folder`. Uploads' hidden incoming folder is listed by its files
// ("<folder>/<file>"), so an empty one counts as nothing and a leftover temporary file shows.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == platform::kIncomingFolder && fs::is_directory(fs::symlink_status(entry.path()))) {
      for (const auto& inside : fs::directory_iterator(entry.path(), ec))
        names.push_back(name + "/" + inside.path().filename().string());
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// ---------------------------------------------------------------------------------------------
// POST "/upload" on a real server

constexpr std::string_view kBoundary = "----velmoTestBoundary7MA4YWxk";

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string content;
};

std::string MultipartBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

std::vector<FormPart> FileForm(std::string filename, std::string content,
                               int64_t lastModified = kPhoneTime) {
  return {{"file", std::move(filename), std::move(content)},
          {"lastModified", std::nullopt, std::to_string(lastModified)}};
}

testhttp::Headers Signed() {
  testhttp::Headers headers;
  for (const auto& [name, value] : lanHttp::SignHttpHeader(kKey)) headers.emplace(name, value);
  return headers;
}

// Everything the server sends until it closes the connection (or 30 s pass without a byte).
std::string ReadUntilClosed(int fd) {
  return velmo_test::ReadUntilClosed(fd, std::chrono::seconds(30));
}

std::string RequestHead(std::string_view contentLength) {
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : lanHttp::SignHttpHeader(kKey))
    head += name + ": " + value + "\r\n";
  head += "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
  head += "Content-Length: " + std::string(contentLength) + "\r\n\r\n";
  return head;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetLogSink(log_);
    state_.SetHostIp("10.0.0.1");
    state_.SetEventSink(&events_);
    ASSERT_TRUE(store_.Open().ok());
    lanHttp::LanHttpOptions options = velmo_test::LoopbackServiceOptions(dir_.path(), kKey);
    options.store = &store_;
    options.disk = &disk_;
    service_ = std::make_unique<lanHttp::LanHttp>(std::move(options), state_, pageFiles_);
    service_->Server();
    ASSERT_NE(service_->apiPort(), 0);
  }
  void TearDown() override {
    service_.reset();
    platform::SetLogSink(nullptr);
  }

  // The reply envelope of one upload; "status N" as msg when the reply is not JSON.
  json Send(const std::vector<FormPart>& parts, testhttp::Headers headers = Signed()) {
    return SendBody(MultipartBody(parts), "multipart/form-data; boundary=" + std::string(kBoundary),
                    std::move(headers));
  }
  json SendBody(const std::string& body, const std::string& contentType,
                testhttp::Headers headers = Signed()) {
    testhttp::Client client("127.0.0.1", service_->apiPort());
    client.set_read_timeout(60, 0);
    auto reply = client.Post("/upload", headers, body, contentType.c_str());
    if (!reply) return {{"code", -1}, {"msg", "no reply"}};
    if (reply->status != 200)
      return {{"code", -1}, {"msg", "status " + std::to_string(reply->status)}};
    return json::parse(reply->body, nullptr, false);
  }

  std::string ShareFolder() const { return dir_.path() + "/share"; }
  std::vector<common::DownLoadHistory> Rows() {
    return store_.QueryDownloadHistoryList("", {}, 0, 1000, 0).DownLoadHistory;
  }

  velmo_test::TempDir dir_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  velmo_test::RecordingEvents events_;
  common::ProcessState state_;
  sqlite::Store store_{velmo_test::TestStoreOptions(dir_.path(), "upload-test-key")};
  http::EmbeddedFiles pageFiles_{std::span<const http::EmbeddedFiles::Entry>{}};
  velmo_test::FaultyShareDisk disk_;
  std::unique_ptr<lanHttp::LanHttp> service_;
};

json Ok() {
  return {{"code", 0}, {"msg", ""}, {"data", nullptr}};
}
json Failed(Refusal refusal) {
  return {{"code", 1},
          {"msg", std::string(refusal.msg)},
          {"msgCode", std::string(refusal.msgCode)},
          {"data", nullptr}};
}

TEST_F(Upload, SameFileTwiceIsStoredOnceWithOneHistoryRow) {
  EXPECT_EQ(Send(FileForm("a.txt", "hello")), Ok());
  EXPECT_EQ(Send(FileForm("a.txt", "hello")), Ok());
  EXPECT_THAT(Names(ShareFolder()), ElementsAre("a.txt"));
  EXPECT_EQ(ReadAll(ShareFolder() + "/a.txt"), "hello");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(Upload, DifferentFilesOfOneNameGetNumberedNames) {
  struct Step {
    std::string filename;
    std::string content;
    int64_t lastModified;
    std::string storedAs;  // "" when nothing new is stored
  };
  const std::vector<Step> steps{
      {"a.txt", "one", kPhoneTime, "a.txt"},
      {"a.txt", "three", kPhoneTime, "a(1).txt"},
      {"a.txt", "fifty-five", kPhoneTime, "a(1)(2).txt"},
      // Same size as a.txt, other time: a(1).txt has another size, a(1)(2).txt too.
      {"a.txt", "two", kPhoneTime + 7, "a(1)(2)(3).txt"},
      // Same size as the numbered a(1).txt but other bytes: a name of its own, never taken
      // for a file received before.
      {"a.txt", "THREE", kPhoneTime + 9, "a(1)(2)(3)(4).txt"},
      // The bytes of a(1).txt again: received before, whatever its time.
      {"a.txt", "three", kPhoneTime + 11, ""},
      // Same name, size and time as a.txt but other bytes.
      {"a.txt", "ONE", kPhoneTime, "a(1)(2)(3)(4)(5).txt"},
      {"README", "r1", kPhoneTime, "README"},
      {"README", "r22", kPhoneTime, "README(1)"},
      {"archive.tar.gz", "g1", kPhoneTime, "archive.tar.gz"},
      {"archive.tar.gz", "g22", kPhoneTime, "archive.tar(1).gz"},
      {"/sdcard/docs/x.pdf", "pdf", kPhoneTime, "x.pdf"},
  };
  std::set<std::string> expected;
  for (const auto& [filename, content, lastModified, storedAs] : steps) {
    EXPECT_EQ(Send(FileForm(filename, content, lastModified)), Ok()) << filename << " " << content;
    if (storedAs.empty()) continue;
    expected.insert(storedAs);
    EXPECT_EQ(ReadAll(ShareFolder() + "/" + storedAs), content) << storedAs;
  }
  const auto names = Names(ShareFolder());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(Rows().size(), expected.size());
}

TEST_F(Upload, HostileNamesNeverLeaveTheShareFolder) {
  const std::string longName = std::string(300, 'n') + ".bin";
  const std::array<std::tuple<std::string, json, std::string>, 11> cases{{
      {"../x1", Ok(), "x1"},
      {"..\\x2", Ok(), "x2"},
      {"/etc/x3", Ok(), "x3"},
      {"C:\\x4", Ok(), "x4"},
      {"..\\..\\C:x5", Ok(), "x5"},
      {"x\0"
       "6/../.."s,
       Failed(kNoUploadFile), ""},
      {"nul\0"
       "7.txt"s,
       Ok(), "nul7.txt"},
      {"..", Failed(kNoUploadFile), ""},
      {".", Failed(kNoUploadFile), ""},
      {"", Failed(kNoUploadFile), ""},
      {longName, Ok(), std::string(251, 'n') + ".bin"},
  }};
  std::set<std::string> expected;
  for (const auto& [filename, reply, storedAs] : cases) {
    EXPECT_EQ(Send(FileForm(filename, "payload of " + storedAs)), reply)
        << testing::PrintToString(filename);
    if (!storedAs.empty()) expected.insert(storedAs);
  }
  const auto names = Names(ShareFolder());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  for (const auto& name : names)
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ShareFolder() + "/" + name))) << name;
  // Beside the share folder only the store and its companions exist.
  for (const auto& name : Names(dir_.path()))
    EXPECT_TRUE(name == "share" || name.starts_with(sqlite::Store::kFileName)) << name;
  EXPECT_EQ(Rows().size(), expected.size());
}

TEST_F(Upload, ModificationTimeEqualsLastModifiedToTheMillisecond) {
  const std::array<std::tuple<std::string, std::string, int64_t>, 4> cases{{
      {"m1.txt", "1700000000123", 1700000000123},
      {"m2.txt", "1700000000999.75", 1700000000999},  // the fraction is dropped
      {"m3.txt", "5", 5},
      {"m4.txt", "-1500", -1500},  // before 1970
  }};
  for (const auto& [filename, field, ms] : cases) {
    // The field before the file: a browser may send the parts in either order.
    const json reply =
        Send({{"lastModified", std::nullopt, field}, {"file", filename, "content " + field}});
    ASSERT_EQ(reply, Ok()) << filename;
    struct stat info {};
    ASSERT_EQ(::stat((ShareFolder() + "/" + filename).c_str(), &info), 0) << filename;
    const int64_t stored = int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
    EXPECT_EQ(stored, ms) << filename;
    EXPECT_EQ(info.st_mtim.tv_nsec % 1000000, 0) << filename;
  }
}

TEST_F(Upload, HistoryRowDescribesTheReceivedFile) {
  const std::string content(70000, 'z');
  ASSERT_EQ(Send(FileForm("photo.JPG", content)), Ok());
  ASSERT_EQ(Send(FileForm("photo.JPG", content + "!")), Ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.HistoryId < b.HistoryId; });
  const std::array<std::pair<std::string, int64_t>, 2> expected{{
      {"photo.JPG", 70000},
      {"photo(1).JPG", 70001},
  }};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& [title, size] = expected[i];
    EXPECT_NE(row.HistoryId, 0);
    EXPECT_EQ(row.Share.ShareId, 0);
    EXPECT_EQ(row.Title, title);
    EXPECT_EQ(row.LocalPath, ShareFolder() + "/" + title);
    EXPECT_EQ(row.Ip, "127.0.0.1");
    EXPECT_EQ(row.Ext, ".JPG");
    EXPECT_EQ(row.Size, size);
    EXPECT_EQ(row.Finish, size);
    EXPECT_EQ(row.Status, common::kStatusComplete);
    EXPECT_FALSE(row.CreateTime.empty());
    EXPECT_EQ(row.CreateTime, row.UpdateTime);
  }
  EXPECT_NE(rows[0].HistoryId, rows[1].HistoryId);
}

// The received tab adds a row from the event alone, so the event must carry the stored row as
// the list command returns it, once per stored file and never for an upload that stored none.
TEST_F(Upload, EveryStoredFileIsAnnouncedWithItsHistoryRow) {
  ASSERT_EQ(Send(FileForm("first.txt", "one")), Ok());
  ASSERT_EQ(Send(FileForm("first.txt", "one")), Ok());  // received before: nothing new
  ASSERT_EQ(Send(FileForm("first.txt", "other")), Ok());
  ASSERT_EQ(Send(FileForm("..", "refused")), Failed(kNoUploadFile));

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.HistoryId < b.HistoryId; });
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, protocol::kEventUploadReceived);
    EXPECT_EQ(events[i].payload, nlohmann::ordered_json(rows[i])) << i;
  }
  EXPECT_EQ(events[1].payload["title"], "first(1).txt");
}

TEST_F(Upload, SenderIsTheConnectionNeverAForwardingHeader) {
  testhttp::Headers headers = Signed();
  headers.emplace("X-Forwarded-For", "10.9.9.9");
  headers.emplace("X-Real-IP", "10.8.8.8");
  ASSERT_EQ(Send(FileForm("fwd.txt", "f"), headers), Ok());
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Ip, "127.0.0.1");
}

TEST_F(Upload, AllNumberedNamesTakenStoresNothing) {
  fs::create_directories(ShareFolder());
  std::map<std::string, std::string> before{{"a.txt", "0"}};
  std::string current = "a.txt";
  for (int j = 1; j <= lanHttp::kMaxNumberedName; ++j)
    before[current = lanHttp::NextNumberedName(current, ".txt", j)] = std::to_string(j);
  for (const auto& [name, content] : before) WriteFile(ShareFolder() + "/" + name, content);

  EXPECT_EQ(Send(FileForm("a.txt", "a different, longer file")), Failed(kSaveError));
  std::map<std::string, std::string> after;
  for (const auto& name : Names(ShareFolder())) after[name] = ReadAll(ShareFolder() + "/" + name);
  EXPECT_EQ(after, before);
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(log_->Messages(),
              ::testing::Contains(::testing::StartsWith("保存其他主机上传文件失败:")));
}

TEST_F(Upload, IncompleteFormsStoreNothing) {
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::array<std::tuple<std::string, std::string, std::string>, 7> cases{{
      {"no lastModified", MultipartBody({{"file", "a.txt", "x"}}), multipart},
      {"lastModified not a number",
       MultipartBody({{"file", "a.txt", "x"}, {"lastModified", std::nullopt, "yesterday"}}),
       multipart},
      {"no file part", MultipartBody({{"lastModified", std::nullopt, "5"}}), multipart},
      {"file under another name",
       MultipartBody({{"upload", "a.txt", "x"}, {"lastModified", std::nullopt, "5"}}), multipart},
      {"file without a file name",
       MultipartBody({{"file", std::nullopt, "x"}, {"lastModified", std::nullopt, "5"}}),
       multipart},
      {"not multipart", "file=a.txt&lastModified=5", "application/x-www-form-urlencoded"},
      {"broken multipart", "--" + std::string(kBoundary) + "\r\nno end", multipart},
  }};
  for (const auto& [description, body, contentType] : cases) {
    EXPECT_EQ(SendBody(body, contentType), Failed(kNoUploadFile)) << description;
    EXPECT_THAT(Names(ShareFolder()), IsEmpty()) << description;
  }
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(Upload, FullDiskLeavesNoFileAndNoRowBehind) {
  using Fault = velmo_test::FaultyShareDisk::UploadFault;
  // While the body arrives, or at the last flush before the file gets its name: either way a
  // save error, no temporary file left and no history row.
  for (const Fault fault : {Fault::kDiskFullOnWrite, Fault::kDiskFullOnSync}) {
    disk_.Arm(fault);
    EXPECT_EQ(Send(FileForm("full.bin", std::string(1000, 'f'))), Failed(kSaveError));
    EXPECT_THAT(Names(ShareFolder()), IsEmpty());
    EXPECT_THAT(Rows(), IsEmpty());
    EXPECT_THAT(log_->Messages(), ::testing::Contains(::testing::HasSubstr(std::strerror(ENOSPC))));
  }
  // With room again, the same upload is stored.
  disk_.DisarmAll();
  EXPECT_EQ(Send(FileForm("full.bin", std::string(1000, 'f'))), Ok());
  EXPECT_THAT(Names(ShareFolder()), ElementsAre("full.bin"));
}

TEST_F(Upload, UnsignedUploadIsRefusedBeforeAnythingIsStored) {
  const json reply = Send(FileForm("a.txt", "x"), {});
  EXPECT_EQ(reply["msg"], "status 401");
  EXPECT_FALSE(fs::exists(ShareFolder()));
}

TEST_F(Upload, BodyLargerThanTheFreeSpaceIsRefusedUnread) {
  // Nothing but the head is sent: the answer must come without the body.
  platform::UniqueFd fd = velmo_test::ConnectLoopback(service_->apiPort());
  ASSERT_TRUE(fd.valid());
  velmo_test::SendAll(fd.get(), RequestHead("9000000000000000000"));
  const std::string reply = ReadUntilClosed(fd.get());
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200"));
  const std::size_t bodyStart = reply.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  EXPECT_EQ(json::parse(reply.substr(bodyStart + 4), nullptr, false), Failed(kDiskFull));
  EXPECT_THAT(Names(ShareFolder()), IsEmpty());
}

TEST_F(Upload, CutUploadLeavesNoFileBehind) {
  const std::string body = MultipartBody(FileForm("cut.bin", std::string(1 << 20, 'c')));
  {
    platform::UniqueFd fd = velmo_test::ConnectLoopback(service_->apiPort());
    ASSERT_TRUE(fd.valid());
    velmo_test::SendAll(fd.get(), RequestHead(std::to_string(body.size())));
    velmo_test::SendAll(fd.get(), std::string_view(body).substr(0, body.size() / 2));
  }  // the client goes away mid-file
  // Stopping waits for the requests in flight, the cut one included.
  service_->StopHttp();
  EXPECT_THAT(Names(ShareFolder()), IsEmpty());
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(Upload, ConcurrentUploadsOfOneNameGetDistinctNames) {
  constexpr int kUploads = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < kUploads; ++i) contents.push_back(std::string(100000 + i, 'a' + i));
  std::vector<json> replies(kUploads);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kUploads; ++i)
      senders.emplace_back([&, i] { replies[i] = Send(FileForm("same.dat", contents[i])); });
  }
  for (const auto& reply : replies) EXPECT_EQ(reply, Ok());
  std::vector<std::string> stored;
  const auto names = Names(ShareFolder());
  for (const auto& name : names) stored.push_back(ReadAll(ShareFolder() + "/" + name));
  EXPECT_THAT(stored, UnorderedElementsAreArray(contents));
  EXPECT_THAT(names, ::testing::Contains("same.dat"));
  EXPECT_EQ(Rows().size(), static_cast<std::size_t>(kUploads));
}

// The room is that of the volume the file lands on (the share folder's), never the volume of
// the program's folder.
TEST_F(Upload, FreeSpaceIsReadWhereTheFileLands) {
  constexpr int64_t MiB = int64_t{1} << 20;
  constexpr int64_t GiB = int64_t{1} << 30;
  const platform::VolumeSpace small{300 * MiB, 300 * MiB, 0};  // all free, yet inside the reserve
  const platform::VolumeSpace large{100 * GiB, 50 * GiB, 50 * GiB};
  const struct {
    const char* what;
    platform::VolumeSpace shareVolume, programVolume;
    json reply;
  } cases[] = {
      {"share folder alone on a small volume", small, large, Failed(kDiskFull)},
      {"program folder on a small volume", large, small, Ok()},
  };
  for (const auto& [what, shareVolume, programVolume, reply] : cases) {
    disk_.SetSpace(ShareFolder(), shareVolume);
    disk_.SetSpace(dir_.path(), programVolume);
    EXPECT_EQ(Send(FileForm(std::string(what) + ".bin", "bytes")), reply) << what;
  }
  EXPECT_THAT(Names(ShareFolder()), ElementsAre("program folder on a small volume.bin"));
  EXPECT_EQ(Rows().size(), 1u);
}

// The head of a chunked upload (no Content-Length); the body follows in Chunk()s.
std::string ChunkedUploadStart() {
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [field, value] : lanHttp::SignHttpHeader(kKey))
    head += field + ": " + value + "\r\n";
  head += "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  return head;
}
std::string Chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

// An upload without a length holds its room step by step: another upload beside it still
// fits, and the first completes past its first step.
TEST_F(Upload, UploadWithoutALengthClaimsRoomInStepsAsItArrives) {
  constexpr int64_t kStep = lanHttp::kClaimStepBytes;
  constexpr int64_t GiB = int64_t{1} << 30;
  // Room for two and a half steps above the reserve.
  disk_.SetSpace(ShareFolder(), platform::VolumeSpace{10 * GiB, GiB + 5 * kStep / 2, 0});

  std::string content(kStep + kStep / 4, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 >> 7);
  const std::string body = MultipartBody(FileForm("streamed.bin", content));
  const std::size_t firstPiece = 100 * 1024;

  platform::UniqueFd fd = velmo_test::ConnectLoopback(service_->apiPort());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(velmo_test::SendAll(fd.get(), ChunkedUploadStart()));
  ASSERT_TRUE(velmo_test::SendAll(fd.get(), Chunk(std::string_view(body).substr(0, firstPiece))));
  // The streamed upload has claimed its room once its temporary file exists.
  for (int i = 0; i < 3000 && Names(ShareFolder()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Names(ShareFolder()).size(), 1u);

  // One step is held; a declared upload of one step still fits beside it.
  const std::string beside(kStep, 'b');
  EXPECT_EQ(Send(FileForm("beside.bin", beside)), Ok());

  ASSERT_TRUE(velmo_test::SendAll(fd.get(), Chunk(std::string_view(body).substr(firstPiece))));
  ASSERT_TRUE(velmo_test::SendAll(fd.get(), "0\r\n\r\n"));
  const std::string reply = ReadUntilClosed(fd.get());
  const std::size_t bodyStart = reply.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos) << reply;
  EXPECT_EQ(json::parse(reply.substr(bodyStart + 4), nullptr, false), Ok());
  EXPECT_TRUE(ReadAll(ShareFolder() + "/streamed.bin") == content);
  EXPECT_TRUE(ReadAll(ShareFolder() + "/beside.bin") == beside);
  EXPECT_THAT(Names(ShareFolder()), ElementsAre("beside.bin", "streamed.bin"));
}

TEST_F(Upload, UploadWithoutALengthThatOutgrowsTheRoomLeavesNothing) {
  constexpr int64_t GiB = int64_t{1} << 30;
  disk_.SetSpace(ShareFolder(), platform::VolumeSpace{10 * GiB, GiB + 1000, 0});
  const std::string body = MultipartBody(FileForm("grows.bin", std::string(5000, 'g')));
  platform::UniqueFd fd = velmo_test::ConnectLoopback(service_->apiPort());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(velmo_test::SendAll(fd.get(), ChunkedUploadStart() + Chunk(body) + "0\r\n\r\n"));
  const std::string reply = ReadUntilClosed(fd.get());
  const std::size_t bodyStart = reply.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos) << reply;
  EXPECT_EQ(json::parse(reply.substr(bodyStart + 4), nullptr, false), Failed(kDiskFull));
  EXPECT_THAT(Names(ShareFolder()), IsEmpty());
  EXPECT_THAT(Rows(), IsEmpty());
}

// Temporary files live in a hidden folder of their own: an upload named like one is an
// ordinary file of the share folder, and the start-up sweep removes only the real leftovers.
TEST_F(Upload, UploadNamedLikeATemporaryFileSurvivesTheStartUpSweep) {
  const std::string lookalike = ".velmo-0123456789abcdef.part";
  ASSERT_EQ(Send(FileForm(lookalike, "kept")), Ok());
  ASSERT_EQ(Send(FileForm(std::string(platform::kIncomingFolder), "not a folder")), Ok());
  const std::string incoming = ShareFolder() + "/" + std::string(platform::kIncomingFolder);
  WriteFile(incoming + "/.velmo-fedcba9876543210.part", "left by a crash");
  WriteFile(incoming + "/notes.txt", "not a temporary file");
  service_->StopHttp();

  EXPECT_EQ(platform::SweepPartFiles(ShareFolder()), 1);
  EXPECT_EQ(ReadAll(ShareFolder() + "/" + lookalike), "kept");
  // The folder's name was taken, so that upload got a numbered name (its "extension" is all
  // of it after the dot).
  const std::string numbered = "(1)" + std::string(platform::kIncomingFolder);
  EXPECT_THAT(
      Names(ShareFolder()),
      ElementsAre(numbered, lookalike, std::string(platform::kIncomingFolder) + "/notes.txt"));
  std::vector<std::string> titles;
  for (const auto& row : Rows()) titles.push_back(row.Title);
  EXPECT_THAT(titles, ::testing::UnorderedElementsAre(lookalike, numbered));
}

TEST_F(Upload, LargeFileArrivesByteForByte) {
  std::string content(24 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  // A body that looks like a boundary inside the file must not end the part.
  std::string almost = "\r\n--" + std::string(kBoundary);
  almost.back() = '!';
  content.replace(1000, almost.size(), almost);
  ASSERT_EQ(Send(FileForm("big.bin", content)), Ok());
  EXPECT_TRUE(ReadAll(ShareFolder() + "/big.bin") == content);
}

}  // namespace
