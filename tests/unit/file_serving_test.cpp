// "/share/requestFile" on a real peer API server (127.0.0.1, ephemeral port) with a real
// encrypted store in a temp folder. Replies are read off a raw socket, so what the server adds
// or changes on the wire (206, Content-Range, duplicate headers) cannot hide behind a client.
#include "lanHttp/file_serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/mod_time.h"
#include "common/process_state.h"
#include "http/embedded_files.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/signing.h"
#include "loopback_http.h"
#include "platform/unique_fd.h"
#include "raw_store.h"
#include "share_disk_faults.h"
#include "sqlite/store.h"
#include "test_support.h"

namespace {

using lanHttp::ByteRange;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Passed both to the loopback service options and to SignHttpHeader, so requests signed by this
// test carry a signature the server accepts; the link test's "another key" case depends on a
// different key being rejected.
constexpr std::string_view kKey = "TestSignKey-12345";
// Key for the encrypted share store, handed to TestStoreOptions together with the temp folder.
constexpr const char* kDbKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";
// Set as this process's host IP in SetUp and stamped on every share AddShare creates; the
// phone-page Origin in the HEAD link test is built from it.
constexpr const char* kOwnIp = "10.0.0.1";
// 2^20 bytes, used to make files and ranges that span several read blocks.
constexpr int64_t kMiB = 1048576;

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(FileServingRange, HeaderToRange) {
  // Every bound below is checked against this size: "bytes=300-" is the empty range at the very
  // end, and 301 in either bound is already out of range.
  constexpr int64_t size = 300;
  // The third ByteRange field is true only when the header has no usable "bytes=" part; in
  // PostRangesOnTheWire only the request without a Range header gets a Content-Disposition,
  // matching that flag.
  const std::vector<std::pair<std::string_view, std::optional<ByteRange>>> cases{
      // No usable "bytes=": the whole file, named.
      {"", ByteRange{0, size, true}},
      {"items=0-10", ByteRange{0, size, true}},
      {"Bytes=0-10", ByteRange{0, size, true}},
      {"bytes", ByteRange{0, size, true}},
      {"bytes=0-1=2", ByteRange{0, size, true}},
      // A second part that is not two bounds: the whole file, unnamed.
      {"bytes=", ByteRange{0, size, false}},
      {"bytes=5", ByteRange{0, size, false}},
      {"bytes=1-2-3", ByteRange{0, size, false}},
      {"bytes=0-10,20-30", ByteRange{0, size, false}},
      // Bounds; the end is exclusive.
      {"bytes=100-", ByteRange{100, size, false}},
      {"bytes=0-99", ByteRange{0, 99, false}},
      {"bytes=0-0", ByteRange{0, 0, false}},
      {"bytes=300-", ByteRange{size, size, false}},
      {"bytes=0-300", ByteRange{0, size, false}},
      {"bytes=+7-+9", ByteRange{7, 9, false}},
      {"bytes=7-7", ByteRange{7, 7, false}},
      // Invalid: 500.
      {"bytes=301-", std::nullopt},
      {"bytes=-5", std::nullopt},
      {"bytes=0-301", std::nullopt},
      {"bytes=10-9", std::nullopt},
      {"bytes=a-", std::nullopt},
      {"bytes=1-b", std::nullopt},
      {"bytes= 1-", std::nullopt},
      {"bytes=+-1-", ByteRange{0, size, false}},  // three parts
      {"bytes=+-1", std::nullopt},
      {"bytes=99999999999999999999-", std::nullopt},
  };
  // A failed parse must carry exactly kInvalidRange as its text, since that text is what the wire
  // test sees as a 500.
  for (const auto& [header, expected] : cases) {
    const base::Result<ByteRange> range = lanHttp::ParseRange(header, size);
    if (expected) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is read
      // only on a failed result.
      ASSERT_TRUE(range.ok()) << header << ": " << range.error().text();
      EXPECT_EQ(range.value(), *expected) << header;
    } else {
      ASSERT_FALSE(range.ok()) << header;
      EXPECT_EQ(range.error().text(), lanHttp::kInvalidRange) << header;
    }
  }
}

// Only the leading integer counts ("123.9" gives 123), a sign is allowed, and zero, an empty text,
// trailing letters, exponents and anything past INT64_MAX are rejected.
TEST(FileServingShareId, QueryText) {
  const std::vector<std::pair<std::string_view, std::optional<int64_t>>> cases{
      {"123", 123},
      {"123.9", 123},
      {"-4", -4},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"0.7", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(lanHttp::ShareIdFromQuery(text), expected) << text;
}

// The key is matched without regard to case, but the exact spelling wins: with "shareid",
// "shareId" and "ShareId" all present, 8 is taken; a missing key or null yields 0 rather than an
// error.
TEST(FileServingShareId, PostBody) {
  const std::vector<std::pair<std::string_view, std::optional<int64_t>>> cases{
      {R"({"shareId":123})", 123},
      {R"({"shareId":123,"other":[1,2]})", 123},
      {R"({"SHAREID":7})", 7},
      {R"({"shareid":7,"shareId":8,"ShareId":9})", 8},
      {R"({"shareId":-3})", -3},
      {R"({"shareId":9223372036854775807})", INT64_MAX},
      {R"({"shareId":null})", 0},
      {R"({})", 0},
      {"null", 0},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {"123", std::nullopt},
      {R"({"shareId":"123"})", std::nullopt},
      {R"({"shareId":1.5})", std::nullopt},
      {R"({"shareId":9223372036854775808})", std::nullopt},
  };
  // ok() must match whether a value is expected, and the value is compared only when both hold, so
  // a failing parse is never dereferenced.
  for (const auto& [body, expected] : cases) {
    const base::Result<int64_t> id = lanHttp::ShareIdFromBody(body);
    EXPECT_EQ(id.ok(), expected.has_value()) << body;
    if (expected && id.ok()) {
      EXPECT_EQ(id.value(), *expected) << body;
    }
  }
}

// Sets TZ for one test and restores it afterwards.
class ScopedZone {
 public:
  // The previous TZ is saved before the change, and tzset makes the C library's local-time
  // conversions pick up the new zone at once.
  explicit ScopedZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ is unset again rather than set to an empty string, because an empty TZ is not the
  // same as none.
  ~ScopedZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction; the destructor uses that to choose between unsetenv
  // and setenv.
  std::optional<std::string> old_;
};

// POSIX zone strings invert the sign: "CST-8" is eight hours east, so 09:28:37 UTC prints as
// 17:28:37 +0800. Trailing zeros of the nanoseconds are dropped (500000000 gives ".5", 10 gives
// ".00000001"), and a zero fraction prints no dot at all.
TEST(FileServingModificationTime, LocalTextWithTrimmedFraction) {
  // 1743154117 is 2025-03-28 09:28:37 UTC.
  const std::vector<std::tuple<const char*, int64_t, int64_t, std::string_view>> cases{
      {"CST-8", 1743154117, 123456700, "2025-03-28 17:28:37.1234567 +0800 CST"},
      {"CST-8", 1743154117, 0, "2025-03-28 17:28:37 +0800 CST"},
      {"CST-8", 1743154117, 500000000, "2025-03-28 17:28:37.5 +0800 CST"},
      {"CST-8", 1743154117, 1, "2025-03-28 17:28:37.000000001 +0800 CST"},
      {"UTC0", 1743154117, 999999999, "2025-03-28 09:28:37.999999999 +0000 UTC"},
      {"NPT-5:45", 1743154117, 0, "2025-03-28 15:13:37 +0545 NPT"},
      {"NST+3:30", 1743154117, 10, "2025-03-28 05:58:37.00000001 -0330 NST"},
      {"UTC0", 0, 0, "1970-01-01 00:00:00 +0000 UTC"},
  };
  // Each iteration builds its own ScopedZone, so TZ is restored before the next case and after the
  // test.
  for (const auto& [zone, seconds, nanos, expected] : cases) {
    ScopedZone scoped(zone);
    EXPECT_EQ(common::FormatLocalModTime({seconds, static_cast<int32_t>(nanos)}), expected) << zone;
  }
}

// Lines are "type<tabs>extensions", and anything from '#' on is ignored. "EXE" on the earlier line
// beats "exe" on the later one, so matching ignores case and the first line wins. "plain" sits in
// the type, not among the extensions, so it finds nothing.
TEST(FileServingContentType, MimeTable) {
  constexpr std::string_view table =
      "# comment exe\n"
      "text/plain\t\ttxt text\n"
      "application/x-msdos-program\t\tcom EXE bat # exe in a comment\n"
      "application/other exe\n";
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"exe", "application/x-msdos-program"},
      {"txt", "text/plain"},
      {"TEXT", "text/plain"},
      {"comment", ""},
      {"plain", ""},
      {"zip", ""},
  };
  for (const auto& [ext, expected] : cases)
    EXPECT_EQ(lanHttp::MimeTypeFromTable(table, ext), expected) << ext;
}

// ---------------------------------------------------------------------------------------------
// On the wire

const http::EmbeddedFiles& NoPage() {
  // An empty embedded-page set; being a function-local static, it outlives every LanHttp that
  // holds a reference to it.
  static const http::EmbeddedFiles files(std::span<const http::EmbeddedFiles::Entry>{});
  return files;
}

// The bytes of a test file: position-dependent, so a wrong offset shows.
std::string Pattern(int64_t size) {
  // Bytes follow i*7 + i/251, truncated to a char. The i*7 part alone repeats every 256 bytes, and
  // the i/251 term breaks that: byte 0 is 0 while byte 256 is 1793 mod 256 = 1, so a body shifted
  // by whole blocks still mismatches.
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

struct Reply {
  // 0 when the stream ended before a complete head arrived.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  // Also true for HEAD replies, which carry a Content-Length but no body.
  bool complete = false;  // the body had all of Content-Length

  // Collects every header whose name matches without regard to case, in wire order, so duplicates
  // stay visible.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) values.push_back(value);
    return values;
  }
  // The single value of a header; "<missing>" or "<repeated>" otherwise.
  std::string Header(std::string_view name) const {
    const auto values = Values(name);
    if (values.empty()) return "<missing>";
    if (values.size() > 1) return "<repeated>";
    return values.front();
  }
};

class Connection {
 public:
  // The 30-second receive timeout makes a stalled server end recv with an error, so Receive
  // returns short instead of hanging the test.
  explicit Connection(int port) : fd_(velmo_test::ConnectLoopback(port)) {
    timeval limit{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // Loops over partial sends; MSG_NOSIGNAL turns a write to a closed peer into a failed return
  // instead of SIGPIPE.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // At most `limit` more bytes; fewer only at end of stream.
  std::string Receive(size_t limit) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
      // Each recv asks for at most what is still missing, so no byte past the limit is taken from
      // the socket.
      const ssize_t n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, limit - out.size()), 0);
      // Zero (peer closed) or an error, including the receive timeout, ends the read with what has
      // arrived.
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // One reply: head parsed, then Content-Length bytes of body (none for HEAD).
  Reply ReadReply(bool head) {
    Reply reply;
    std::string received;
    while (received.find("\r\n\r\n") == std::string::npos) {
      std::string more = Receive(1);
      if (more.empty()) return reply;
      received += more;
    }
    std::string_view text = received;
    // Byte-at-a-time reading leaves the buffer ending exactly at the blank line, so dropping 4
    // bytes removes just the final CRLF CRLF.
    text.remove_suffix(4);
    size_t lineEnd = text.find("\r\n");
    const std::string_view statusLine = text.substr(0, lineEnd);
    // atoi reads the digits after the first space and stops at the next one: "HTTP/1.1 206
    // Partial" gives 206.
    reply.status = std::atoi(std::string(statusLine.substr(statusLine.find(' ') + 1)).c_str());
    // Each pass skips the previous CRLF; on the last header line find returns npos and substr
    // takes the rest.
    while (lineEnd != std::string_view::npos) {
      text.remove_prefix(lineEnd + 2);
      lineEnd = text.find("\r\n");
      const std::string_view line = text.substr(0, lineEnd);
      const size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    const auto lengths = reply.Values("Content-Length");
    // A missing Content-Length counts as zero; with duplicates only the first value is used here,
    // while Header() would show them as repeated.
    const size_t length = lengths.empty() ? 0 : std::stoull(lengths.front());
    if (!head) reply.body = Receive(length);
    // A body shorter than announced means the server closed or stalled mid-body.
    reply.complete = head || reply.body.size() == length;
    return reply;
  }

 private:
  // Closes the socket when the Connection goes out of scope, which is how one-shot exchanges end
  // their connection.
  platform::UniqueFd fd_;
};

// Turns SignHttpHeader's name/value pairs into "name: value" lines, meant to sit between the
// request line and the blank line.
std::string SigningHeaders() {
  std::string text;
  for (const auto& [name, value] : lanHttp::SignHttpHeader(kKey))
    text += name + ": " + value + "\r\n";
  return text;
}

class FileServingTest : public ::testing::Test {
 protected:
  // The own host starts with no shares; AddShare later copies it, appends a share and writes it
  // back.
  void SetUp() override {
    ASSERT_TRUE(store_.Open().ok());
    state_.SetHostIp(kOwnIp);
    state_.hostRegistry.SetHost({"own", kOwnIp, {}});
    // Another host's share with the same id must never be served from here.
    common::Share foreign;
    foreign.ShareId = 77;
    foreign.Title = "foreign.txt";
    foreign.LocalPath = WriteFile("foreign.txt", Pattern(10));
    state_.hostRegistry.SetHost({"peer", "10.0.0.2", {foreign}});

    // The test's store and fault-injecting disk replace the service's defaults, so tests can look
    // at the share table directly and arm disk failures.
    lanHttp::LanHttpOptions options = velmo_test::LoopbackServiceOptions(dir_.path(), kKey);
    options.store = &store_;
    options.disk = &disk_;
    service_ = std::make_unique<lanHttp::LanHttp>(std::move(options), state_, NoPage());
    // Starts the servers; a positive apiPort shows the API listener was bound to an ephemeral
    // port.
    service_->Server();
    ASSERT_GT(service_->apiPort(), 0);
  }

  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the path is returned.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A share of this host, in the registry and in the share table.
  common::Share AddShare(int64_t id, const std::string& title, const std::string& path,
                         int64_t expireTime = 0) {
    common::Share share;
    share.ShareId = id;
    share.Title = title;
    share.LocalPath = path;
    share.Ip = kOwnIp;
    share.ExpireTime = expireTime;
    {
      // value() relies on SetUp having registered the own host under kOwnIp; SetHost then replaces
      // the whole host record with the extended share list.
      common::HostData own = state_.hostRegistry.GetHost(kOwnIp).value();
      own.Share.push_back(share);
      state_.hostRegistry.SetHost(std::move(own));
    }
    // The same share also goes into the table, so removal tests can check that registry and table
    // stay in step.
    EXPECT_TRUE(store_.AddShare(share).ok());
    return share;
  }

  // Looks the share up by id under this host's IP, the same pair the server is expected to use.
  bool InRegistry(int64_t id) {
    const base::Result<common::Share> share = state_.hostRegistry.Get(id, kOwnIp);
    return share.ok() && share.value().ShareId == id;
  }
  // Scans the stored share list for this host's IP for the id.
  bool InTable(int64_t id) {
    for (const common::Share& share : store_.QueryShareList("", kOwnIp))
      if (share.ShareId == id) return true;
    return false;
  }

  // One fresh connection per exchange, closed when it goes out of scope after one reply is read.
  Reply Exchange(const std::string& request, bool head) {
    Connection connection(service_->apiPort());
    EXPECT_TRUE(connection.Send(request));
    return connection.ReadReply(head);
  }
  // Only the query is appended to the path; sign=false sends no signing headers at all, for the
  // 401 cases.
  Reply Head(const std::string& query, bool sign = true) {
    return Exchange("HEAD /share/requestFile" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        (sign ? SigningHeaders() : "") + "\r\n",
                    true);
  }
  // Extra headers such as Range go after the signing headers; Content-Length is the body's size in
  // bytes.
  static std::string PostRequest(const std::string& body, const std::string& extraHeaders) {
    return "POST /share/requestFile HTTP/1.1\r\nHost: 127.0.0.1\r\n" + SigningHeaders() +
           extraHeaders +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  Reply Post(const std::string& body, const std::string& extraHeaders = "") {
    return Exchange(PostRequest(body, extraHeaders), false);
  }
  Reply PostId(int64_t id, const std::string& extraHeaders = "") {
    return Post("{\"shareId\":" + std::to_string(id) + "}", extraHeaders);
  }

  // Formats the file's mtime, nanoseconds included, in the test's current TZ, the same way
  // Last-Modified is expected to look.
  static std::string TimeText(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return common::FormatLocalModTime(
        {st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)});
  }

  // dir_ is declared before store_ because store_'s initializer uses dir_.path(), and members are
  // built in declaration order.
  velmo_test::TempDir dir_;
  // Lets tests arm failures for chosen paths between the server's check of a file and its reads.
  velmo_test::FaultyShareDisk disk_;
  sqlite::Store store_{velmo_test::TestStoreOptions(dir_.path(), kDbKey)};
  common::ProcessState state_;
  std::unique_ptr<lanHttp::LanHttp> service_;  // declared last: stopped first
};

// Every header CorsHeaders names must appear exactly once with that value.
void ExpectCors(const Reply& reply, const std::string& what) {
  for (const auto& [name, value] : lanHttp::CorsHeaders())
    EXPECT_EQ(reply.Header(name), value) << what;
}

// Any valid Range still gets 200 with no Content-Range, and only the request without a Range gets
// a Content-Disposition. Invalid ranges give 500 with an empty body, hence start = end = 0.
TEST_F(FileServingTest, PostRangesOnTheWire) {
  const std::string bytes = Pattern(300);
  const std::string path = WriteFile("data.bin", bytes);
  AddShare(1, "数据 file.bin", path);

  struct Case {
    std::string range;  // "" sends no Range header
    int status;
    int64_t start, end;  // the expected body bytes, [start, end)
    bool attachment;
  };
  const std::vector<Case> cases{
      {"", 200, 0, 300, true},
      {"bytes=100-", 200, 100, 300, false},
      {"bytes=0-99", 200, 0, 99, false},
      {"bytes=300-", 200, 300, 300, false},
      {"bytes=0-300", 200, 0, 300, false},
      {"bytes=301-", 500, 0, 0, false},
      {"bytes=-5", 500, 0, 0, false},
      {"bytes=0-301", 500, 0, 0, false},
  };
  for (const auto& [range, status, start, end, attachment] : cases) {
    // The Range line is added only for a non-empty case, so the first case sends no Range header
    // at all.
    const Reply reply = PostId(1, range.empty() ? "" : "Range: " + range + "\r\n");
    ASSERT_EQ(reply.status, status) << range;
    ASSERT_TRUE(reply.complete) << range;
    EXPECT_EQ(reply.body, bytes.substr(start, end - start)) << range;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(end - start)) << range;
    EXPECT_THAT(reply.Values("Content-Range"), IsEmpty()) << range;
    ExpectCors(reply, range);
    if (status != 200) continue;
    EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes") << range;
    EXPECT_EQ(reply.Header("Last-Modified"), TimeText(path)) << range;
    EXPECT_EQ(reply.Header("Connection"), "keep-alive") << range;
    EXPECT_EQ(reply.Header("Content-Type"), "application/octet-stream") << range;
    // The filename* form percent-encodes the title's UTF-8 bytes, with the space as %20, and the
    // plain filename keeps the raw text.
    EXPECT_EQ(reply.Header("Content-Disposition"),
              attachment ? "attachment; filename*=UTF-8''%E6%95%B0%E6%8D%AE%20file.bin; "
                           "filename=\"数据 file.bin\""
                         : "<missing>")
        << range;
  }
}

TEST_F(FileServingTest, LongRangeIsExactAcrossBlockBoundaries) {
  // Not a whole number of MiB, so the last read is a partial one.
  const int64_t size = 3 * kMiB + 12345;
  const std::string bytes = Pattern(size);
  AddShare(2, "big.bin", WriteFile("big.bin", bytes));

  const int64_t start = 4321;
  const int64_t length = 5 * kMiB / 2;  // two whole blocks and a half block
  // End bounds are exclusive, so "start-(start+length)" asks for exactly length bytes, with length
  // = 2.5 MiB.
  const std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> cases{
      {"bytes=" + std::to_string(start) + "-" + std::to_string(start + length), {start, length}},
      {"bytes=" + std::to_string(kMiB) + "-", {kMiB, size - kMiB}},
      {"", {0, size}},
  };
  for (const auto& [range, expected] : cases) {
    const Reply reply = PostId(2, range.empty() ? "" : "Range: " + range + "\r\n");
    ASSERT_EQ(reply.status, 200) << range;
    ASSERT_TRUE(reply.complete) << range;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(expected.second)) << range;
    // EXPECT_TRUE on == keeps gtest from printing megabytes of body on a mismatch.
    EXPECT_TRUE(reply.body == bytes.substr(expected.first, expected.second)) << range;
  }
}

// A text file and a zero-length program must get identical HEAD headers; with no Origin sent there
// is no Allow-Origin header, and HEAD never names an attachment.
TEST_F(FileServingTest, HeadHeadersAreTheSameForEveryExtension) {
  const std::string text = WriteFile("notes.txt", Pattern(1234));
  const std::string program = WriteFile("setup.exe", Pattern(0));
  AddShare(3, "notes.txt", text);
  AddShare(4, "setup.exe", program);

  for (const auto& [id, path, size] : {std::tuple{3, text, 1234}, std::tuple{4, program, 0}}) {
    const Reply reply = Head("?shareId=" + std::to_string(id));
    ASSERT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.Header("Last-Modified"), TimeText(path)) << path;
    EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes") << path;
    EXPECT_EQ(reply.Header("Connection"), "keep-alive") << path;
    EXPECT_EQ(reply.Header("Content-Type"), lanHttp::HeadContentType()) << path;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(size)) << path;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "<missing>") << path;
    EXPECT_THAT(reply.Values("Content-Disposition"), IsEmpty()) << path;
  }
}

TEST_F(FileServingTest, RefusalsCarryCorsAndAnEmptyBody) {
  // An expiry of 1 lies long past. The default of 0 used elsewhere is served normally, so 0 is not
  // treated as expired.
  AddShare(5, "old.txt", WriteFile("old.txt", Pattern(10)), 1);
  const int64_t past = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       1;
  AddShare(6, "just.txt", WriteFile("just.txt", Pattern(10)), past);
  AddShare(7, "later.txt", WriteFile("later.txt", Pattern(10)), past + 3600);

  // Unparsable or zero ids are 400, ids not shared by this host are 404, and expired ones are 410.
  const std::vector<std::tuple<std::string, std::string, int>> heads{
      {"no id", "", 400},
      {"id 0", "?shareId=0", 400},
      {"text id", "?shareId=x", 400},
      {"unknown", "?shareId=99", 404},
      {"foreign", "?shareId=77", 404},
      {"expired", "?shareId=5", 410},
      {"a second ago", "?shareId=6", 410},
      {"not yet", "?shareId=7", 200},
  };
  for (const auto& [name, query, status] : heads) {
    const Reply reply = Head(query);
    EXPECT_EQ(reply.status, status) << "HEAD " << name;
    // Only refusals are checked for CORS here, since a successful HEAD without Origin carries no
    // Allow-Origin.
    if (status != 200) ExpectCors(reply, "HEAD " + name);
  }

  // Unlike HEAD, a JSON body without an id parses to 0 and is answered 404, not 400; only bodies
  // that are not a JSON object are 400.
  const std::vector<std::tuple<std::string, std::string, int>> posts{
      {"not json", "shareId=5", 400},
      {"array", "[5]", 400},
      {"no id", "{}", 404},
      {"unknown", R"({"shareId":99})", 404},
      {"foreign", R"({"shareId":77})", 404},
      {"expired", R"({"shareId":5})", 410},
      {"a second ago", R"({"shareId":6})", 410},
      {"not yet", R"({"shareId":7})", 200},
  };
  for (const auto& [name, body, status] : posts) {
    const Reply reply = Post(body);
    EXPECT_EQ(reply.status, status) << "POST " << name;
    // Every POST reply, the 200 included, must carry the CORS headers.
    ExpectCors(reply, "POST " + name);
    if (status != 200) {
      EXPECT_EQ(reply.body, "") << "POST " << name;
    }
  }
  // Expired shares stay listed.
  EXPECT_TRUE(InRegistry(5));
  EXPECT_TRUE(InTable(5));
}

TEST_F(FileServingTest, VanishedFileDropsTheShareFromRegistryAndTable) {
  const std::string gone = WriteFile("gone.txt", Pattern(10));
  // Written as a plain file, shared, then replaced by a folder at the same path below.
  const std::string folder = WriteFile("folder", Pattern(10));
  const std::string kept = WriteFile("kept.txt", Pattern(10));
  AddShare(8, "gone.txt", gone);
  AddShare(9, "folder", folder);
  AddShare(10, "kept.txt", kept);
  std::filesystem::remove(gone);
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);

  const std::vector<std::tuple<std::string, int64_t, bool>> cases{
      {"HEAD, file deleted", 8, true},
      {"POST, replaced by a folder", 9, false},
  };
  for (const auto& [name, id, head] : cases) {
    const std::string query = "?shareId=" + std::to_string(id);
    const Reply first = head ? Head(query) : PostId(id);
    // The first request finds the path gone or a folder, answers 404 and drops the share from both
    // the registry and the table.
    EXPECT_EQ(first.status, 404) << name;
    ExpectCors(first, name);
    EXPECT_FALSE(InRegistry(id)) << name;
    EXPECT_FALSE(InTable(id)) << name;
    // Now simply not found.
    EXPECT_EQ((head ? Head(query) : PostId(id)).status, 404) << name;
  }
  // The share whose file is untouched stays listed and is still served.
  EXPECT_TRUE(InRegistry(10));
  EXPECT_TRUE(InTable(10));
  EXPECT_EQ(PostId(10).status, 200);
}

TEST_F(FileServingTest, UnopenableFileIs404AndStaysListed) {
  // A socket in the file system: it exists and is no folder, yet nobody (root included) can
  // open it for reading.
  const std::string path = dir_.path() + "/socket";
  // The socket stays bound and open for the whole test through UniqueFd.
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size, and the copy adds no terminator; the zero-initialized address
  // supplies the NUL, so the path must fit with room to spare.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  AddShare(11, "socket", path);

  const Reply reply = PostId(11);
  // Unlike a vanished file, a file that exists but cannot be opened leaves the share listed.
  EXPECT_EQ(reply.status, 404);
  ExpectCors(reply, "unopenable");
  EXPECT_TRUE(InRegistry(11));
  EXPECT_TRUE(InTable(11));
}

TEST_F(FileServingTest, DiskFaultsAfterTheLookKeepTheShareListed) {
  using Fault = velmo_test::FaultyShareDisk::FileFault;
  const std::string vanishing = WriteFile("vanishing.txt", Pattern(100));
  const std::string unreadable = WriteFile("unreadable.txt", Pattern(100));
  const std::string shrinking = WriteFile("shrinking.bin", Pattern(kMiB));
  AddShare(15, "vanishing.txt", vanishing);
  AddShare(16, "unreadable.txt", unreadable);
  AddShare(17, "shrinking.bin", shrinking);
  // Each path gets one armed failure; the plain stat that precedes them still sees a normal file.
  disk_.Arm(vanishing, Fault::kVanishOnOpen);
  disk_.Arm(unreadable, Fault::kFailingRead);
  disk_.Arm(shrinking, Fault::kShrinkTo1000Bytes);

  // Gone between the look and the open: not found, and only a later look drops the share.
  const Reply vanished = PostId(15);
  EXPECT_EQ(vanished.status, 404);
  ExpectCors(vanished, "vanished");
  // A read that fails before the reply is committed: an error reply without a body.
  const Reply failed = PostId(16);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  // Fewer bytes than the reply announced: the body stops short and the connection closes, so
  // the client can tell the reply is incomplete.
  const Reply shortened = PostId(17);
  EXPECT_EQ(shortened.status, 200);
  EXPECT_EQ(shortened.Header("Content-Length"), std::to_string(kMiB));
  EXPECT_FALSE(shortened.complete);
  // The body is exactly the first 1000 bytes of the original pattern, so the read stopped where
  // the file shrank.
  EXPECT_EQ(shortened.body, Pattern(kMiB).substr(0, 1000));

  // None of the three failures drops a share, unlike the stat that finds the file missing.
  for (int64_t id : {15, 16, 17}) {
    EXPECT_TRUE(InRegistry(id)) << id;
    EXPECT_TRUE(InTable(id)) << id;
  }
  // Once the disk behaves, the same shares are served again.
  disk_.DisarmAll();
  EXPECT_EQ(PostId(15).body, Pattern(100));
  EXPECT_EQ(PostId(16).body, Pattern(100));
}

// Signing headers admit HEAD and POST only; GET is refused 401 because it expects the signature in
// the query, and PUT falls to the router's plain-text 404.
TEST_F(FileServingTest, OtherMethodsAndUnsignedRequests) {
  AddShare(12, "a.txt", WriteFile("a.txt", Pattern(10)));

  // The file link is signed in its query only; signing headers do not admit it.
  const Reply get = Exchange(
      "GET /share/requestFile?shareId=12 HTTP/1.1\r\nHost: x\r\n" + SigningHeaders() + "\r\n",
      false);
  EXPECT_EQ(get.status, 401);
  const Reply put = Exchange("PUT /share/requestFile?shareId=12 HTTP/1.1\r\nHost: x\r\n" +
                                 SigningHeaders() + "Content-Length: 0\r\n\r\n",
                             false);
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.body, "404 page not found");

  const Reply unsignedHead = Head("?shareId=12", false);
  EXPECT_EQ(unsignedHead.status, 401);
  // Content-Length 14 is the length of {"shareId":12}.
  const Reply unsignedPost = Exchange(
      "POST /share/requestFile HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{\"shareId\":12}",
      false);
  EXPECT_EQ(unsignedPost.status, 401);
  EXPECT_EQ(unsignedPost.body, "");
}

// The query of a file link as the phone page writes it: the desktop's signature made at
// `signedAt`, marked "h5" or not.
std::string LinkQuery(int64_t shareId, int64_t signedAt, bool phone, std::string_view key = kKey) {
  // Each signing header becomes a query parameter of the same name, signed at signedAt with the
  // given key; the trailing parameter marks the request as coming from the phone page.
  std::string query = "?shareId=" + std::to_string(shareId);
  for (const auto& [name, value] : lanHttp::SignHttpHeader(key, signedAt))
    query += "&" + name + "=" + value;
  return query + (phone ? "&kivra-client=h5" : "");
}

TEST_F(FileServingTest, FileLinkServesTheWholeFileToASignedQuery) {
  const std::string bytes = Pattern(300);
  AddShare(20, "数据 link.bin", WriteFile("link.bin", bytes));
  AddShare(21, "old.txt", WriteFile("old-link.txt", Pattern(10)), 1);
  // Whole seconds, the unit the signing time and expiry checks use.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Case {
    std::string what;
    std::string query;
    std::string extraHeaders;
    int status;
  };
  // A 20-minute-old signature passes with the phone marker and fails without it. A Range header is
  // ignored and the whole file is sent. In the last case, "?shareId=20" is 11 characters, so
  // substr(11) keeps only the signature parameters behind a non-numeric id.
  const std::vector<Case> cases{
      {"signed now", LinkQuery(20, now, true), "", 200},
      {"a browser's resumption still gets the whole file", LinkQuery(20, now, true),
       "Range: bytes=100-\r\n", 200},
      {"a phone link 20 minutes old", LinkQuery(20, now - 1200, true), "", 200},
      {"a peer's signature 20 minutes old", LinkQuery(20, now - 1200, false), "", 401},
      {"signed with another key", LinkQuery(20, now, true, "OtherSignKey-1234"), "", 401},
      {"no signature", "?shareId=20", "", 401},
      {"an unknown share", LinkQuery(99, now, true), "", 404},
      {"an expired share", LinkQuery(21, now, true), "", 410},
      {"a share id that is no number", "?shareId=x" + LinkQuery(20, now, true).substr(11), "", 400},
  };
  for (const auto& [what, query, extraHeaders, status] : cases) {
    const Reply reply = Exchange(
        "GET /share/requestFile" + query + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n",
        false);
    ASSERT_EQ(reply.status, status) << what;
    ASSERT_TRUE(reply.complete) << what;
    // Every refusal on the link path must have an empty body.
    if (status != 200) {
      EXPECT_EQ(reply.body, "") << what;
      continue;
    }
    EXPECT_TRUE(reply.body == bytes) << what;
    EXPECT_EQ(reply.Header("Content-Disposition"),
              "attachment; filename*=UTF-8''%E6%95%B0%E6%8D%AE%20link.bin; "
              "filename=\"数据 link.bin\"")
        << what;
    // Link downloads are marked no-store and always carry the attachment name.
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << what;
    EXPECT_EQ(reply.Header("Content-Type"), "application/octet-stream") << what;
  }
}

// Only the phone page of a known host learns of the link; peers' HEAD replies stay as they were.
TEST_F(FileServingTest, HeadOffersTheFileLinkToThePhonePageOnly) {
  AddShare(22, "a.txt", WriteFile("head-link.txt", Pattern(10)));
  struct Case {
    std::string origin;  // "" sends none
    bool offered;
  };
  // Only an Origin naming this host's own IP gets the link header and a matching Allow-Origin; no
  // Origin or an unknown host's Origin leaves the reply as peers see it.
  for (const auto& [origin, offered] : {Case{"", false}, Case{"http://10.0.0.1:35287", true},
                                        Case{"http://10.9.9.9:35287", false}}) {
    const Reply reply =
        Exchange("HEAD /share/requestFile?shareId=22 HTTP/1.1\r\nHost: x\r\n" + SigningHeaders() +
                     (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n",
                 true);
    ASSERT_EQ(reply.status, 200) << origin;
    EXPECT_EQ(reply.Header("Velmo-File-Link"), offered ? "1" : "<missing>") << origin;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), offered ? origin : "<missing>")
        << origin;
    if (offered) {
      // The link header is appended to the exposed header list, so a page script can read it.
      EXPECT_NE(reply.Header("Access-Control-Expose-Headers").find(",Velmo-File-Link"),
                std::string::npos);
    }
  }
}

TEST_F(FileServingTest, KeptAliveConnectionServesTheNextRequest) {
  const std::string bytes = Pattern(2 * kMiB + 3);
  AddShare(13, "two.bin", WriteFile("two.bin", bytes));
  Connection connection(service_->apiPort());
  // Three POSTs with different ranges and then a HEAD share one connection; a wrong Content-Length
  // on any of them would misalign every later reply.
  for (const std::string range : {"bytes=5-", "bytes=0-1", ""}) {
    ASSERT_TRUE(connection.Send(
        PostRequest(R"({"shareId":13})", range.empty() ? "" : "Range: " + range + "\r\n")));
    const Reply reply = connection.ReadReply(false);
    ASSERT_EQ(reply.status, 200) << range;
    ASSERT_TRUE(reply.complete) << range;
  }
  ASSERT_TRUE(connection.Send("HEAD /share/requestFile?shareId=13 HTTP/1.1\r\nHost: x\r\n" +
                              SigningHeaders() + "\r\n"));
  EXPECT_EQ(connection.ReadReply(true).Header("Content-Length"), std::to_string(bytes.size()));
}

TEST_F(FileServingTest, StoppingEndsAStreamEarly) {
  // A sparse file: large on the wire, nothing on disk.
  const std::string path = dir_.path() + "/sparse.bin";
  // 512 MiB reads as zeros and takes no disk space, but is far more than the socket buffers can
  // hold.
  const int64_t size = 512 * kMiB;
  {
    // The temporary stream creates the empty file and closes it before resize_file extends it.
    std::ofstream(path, std::ios::binary);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  }
  AddShare(14, "sparse.bin", path);

  Connection connection(service_->apiPort());
  ASSERT_TRUE(connection.Send(PostRequest(R"({"shareId":14})", "")));
  // Reading a full MiB first shows the stream has begun before stopping is requested.
  ASSERT_EQ(connection.Receive(kMiB).size(), static_cast<size_t>(kMiB));
  // StopHttp runs on its own thread because it may wait for the worker, which is blocked on full
  // socket buffers until the client reads.
  std::thread stopper([this] { service_->StopHttp(); });
  // Meanwhile the worker can only fill the socket buffers. Once the flag is up, the client
  // drains the connection so that the worker reaches its next block and sees it.
  while (!service_->Stopping()) std::this_thread::yield();
  size_t received = kMiB;
  // Reads until Receive returns nothing, that is until the server closes or the receive timeout
  // hits.
  for (std::string more; !(more = connection.Receive(64 * kMiB)).empty();) received += more.size();
  stopper.join();
  // Fewer bytes than the file's size shows the stop ended the stream early rather than letting it
  // finish.
  EXPECT_LT(received, static_cast<size_t>(size));
}

}  // namespace

// CR, LF and NUL are dropped from the title. Plain titles get only filename="..."; any other gets
// a percent-encoded filename* followed by a plain filename that keeps quotes and tabs raw, and
// "\r\n" reduces to empty names.
TEST(ContentDispositionText, KeepsThePlainNameLastWithoutLineBreaksOrNul) {
  const struct {
    std::string title;
    std::string value;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\""},
      {"a b;c.txt", "attachment; filename=\"a b;c.txt\""},
      {"evil\r\nSet-Cookie: x=1.txt",
       "attachment; filename*=UTF-8''evilSet-Cookie%3A%20x%3D1.txt; "
       "filename=\"evilSet-Cookie: x=1.txt\""},
      {std::string("nul\0.bin", 8), "attachment; filename*=UTF-8''nul.bin; filename=\"nul.bin\""},
      {"say\"hi\".txt", "attachment; filename*=UTF-8''say%22hi%22.txt; filename=\"say\"hi\".txt\""},
      {"tab\t.txt", "attachment; filename*=UTF-8''tab%09.txt; filename=\"tab\t.txt\""},
      {"\r\n", "attachment; filename*=UTF-8''; filename=\"\""},
  };
  for (const auto& [title, value] : cases) {
    SCOPED_TRACE(title);
    const std::string disposition = lanHttp::ContentDisposition(title);
    EXPECT_EQ(disposition, value);
    // The phone page takes what follows the first "filename=".
    EXPECT_EQ(disposition.find("filename="), disposition.rfind("filename="));
  }
}
