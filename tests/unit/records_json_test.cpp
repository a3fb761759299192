/*
 * Tests how records are written to JSON text and read back, and how DateTime reads and writes RFC
 * 3339 and store text. Writing is checked against exact strings, so key order, omitted keys and
 * number formatting all count. Reading is checked for round trips, case-insensitive key matching,
 * null and missing values, and type and range errors that must fail without crashing. Taking a
 * record out of a parsed document must read exactly what copying it reads. The helpers At,
 * SampleShare and Keys build the fixtures that the tables share.
 */
#include "common/records_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "common/peer_record.h"

namespace common {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// Parses RFC 3339 text for a fixture. A parse failure is recorded as a non-fatal expectation and
// yields the empty DateTime, so the test still runs to its other checks.
DateTime At(std::string_view rfc3339) {
  auto t = DateTime::FromRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(DateTime());
}

// Its written form is kSampleShareJson. Sim is set to 0.9 yet has no key there, which shows that a
// Share is written without Sim, and UpdateTime is left empty.
Share SampleShare() {
  Share s;
  // The id sits above 2^53, so any path that passes it through a double changes its last digits
  // and the exact text comparisons fail.
  s.ShareId = 4611686018427387905;  // 2^62 + 1: no double holds it
  s.Title = "report.docx";
  s.LocalPath = "/home/u/report.docx";
  s.Ext = ".docx";
  s.Size = 1234;
  s.ExpireTime = 1700000000;
  s.Sim = 0.9f;
  s.Ip = "10.0.0.2";
  s.CreateTime = At("2024-05-06T07:08:09.5Z");
  return s;
}

// Compared byte for byte, so the key order is part of the contract. There is no Sim key, and
// updateTime is the text of the empty DateTime.
constexpr const char* kSampleShareJson =
    R"({"shareId":4611686018427387905,"title":"report.docx","localPath":"/home/u/report.docx",)"
    R"("ext":".docx","size":1234,"expireTime":1700000000,"ip":"10.0.0.2",)"
    R"("createTime":"2024-05-06T07:08:09.5Z","updateTime":"0001-01-01T00:00:00Z"})";

// ordered_json iterates in insertion order, so the result is the order in which the writer emitted
// the keys.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(RecordsJson, EveryRecordIsWrittenWithItsKeysInOrder) {
  HostData host{"office-pc", "10.0.0.2", {SampleShare()}};

  DownLoadHistory history;
  history.HistoryId = 7;
  history.Title = "report.docx";
  history.LocalPath = "/dl/report.docx";
  history.Ip = "10.0.0.2";
  history.Share = SampleShare();
  history.Ext = ".docx";
  history.Size = 1234;
  history.Finish = 1000;
  history.Status = kStatusDownloading;
  history.CreateTime = At("2024-01-02T03:04:05Z");
  history.UpdateTime = At("2024-01-02T03:04:06.000123Z");

  // Data holds an EditHostName as a nested object. Total is an engaged optional with the value 0,
  // and it is written even though it is zero.
  JsonResultData withTotal{0, "", Json(EditHostName{"10.0.0.3", "b"}), 0, ""};
  JsonShareList shareList{1, "失败", HostData{"n", "10.0.0.4", {}}, 3, ""};

  const std::vector<std::pair<std::string, std::string>> cases = {
      {ToJsonText(SampleShare()), kSampleShareJson},
      {ToJsonText(host),
       std::string(R"({"nick":"office-pc","ip":"10.0.0.2","share":[)") + kSampleShareJson + "]}"},
      {ToJsonText(HostData{"n", "10.0.0.9", {}}), R"({"nick":"n","ip":"10.0.0.9","share":null})"},
      {ToJsonText(HostList{"pc", "10.0.0.2", 3, 1.0f}),
       R"({"nick":"pc","ip":"10.0.0.2","shareCount":3,"Sim":1})"},
      {ToJsonText(HostList{"pc", "10.0.0.2", 0, 0.85333335f}),
       R"({"nick":"pc","ip":"10.0.0.2","shareCount":0,"Sim":0.85333335})"},
      {ToJsonText(history),
       std::string(R"({"historyId":7,"title":"report.docx","localPath":"/dl/report.docx",)") +
           R"("ip":"10.0.0.2","share":)" + kSampleShareJson +
           R"(,"ext":".docx","size":1234,"finish":1000,"status":3,)"
           R"("createTime":"2024-01-02T03:04:05Z","updateTime":"2024-01-02T03:04:06.000123Z"})"},
      {ToJsonText(DownLoadHistoryList{}), R"({"downLoadHistory":null})"},
      {ToJsonText(DownLoadHistoryList{{}, 5}), R"({"downLoadHistory":null,"total":5})"},
      {ToJsonText(Profile{"me", "/home/u", 12, 3, "2024-01-02T03:04:05Z"}),
       R"({"nick":"me","lastShareFolder":"/home/u","qrTime":12,"downloadRoutine":3,)"
       R"("updateTime":"2024-01-02T03:04:05Z"})"},
      {ToJsonText(JsonResultData{1, "参数错误。", nullptr, std::nullopt, ""}),
       R"({"code":1,"msg":"参数错误。","data":null})"},
      // The name of the message goes right after it, and only when there is one.
      {ToJsonText(JsonResultData{1, "电脑硬盘空间不足。", nullptr, std::nullopt, "disk_full"}),
       R"({"code":1,"msg":"电脑硬盘空间不足。","msgCode":"disk_full","data":null})"},
      {ToJsonText(withTotal),
       R"({"code":0,"msg":"","data":{"ip":"10.0.0.3","nick":"b"},"total":0})"},
      {ToJsonText(shareList),
       R"({"code":1,"msg":"失败","data":{"nick":"n","ip":"10.0.0.4","share":null},"total":3})"},
      {ToJsonText(DelShare{"10.0.0.2", -5}), R"({"ip":"10.0.0.2","shareId":-5})"},
      {ToJsonText(EditHostName{"10.0.0.2", "新名字"}), R"({"ip":"10.0.0.2","nick":"新名字"})"},
      {DumpJson(HostMapToJson({})), R"({"host":{}})"},
      {DumpJson(HostMapToJson({{"10.0.0.9", HostData{"b", "10.0.0.9", {}}},
                               {"10.0.0.10", HostData{"a", "10.0.0.10", {}}}})),
       R"({"host":{"10.0.0.10":{"nick":"a","ip":"10.0.0.10","share":null},)"
       R"("10.0.0.9":{"nick":"b","ip":"10.0.0.9","share":null}}})"},
  };
  // Comparing whole strings catches key order, spacing and escaping at once.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Even rows that are entirely default keep both list keys. Their nested Share writes its empty
// CreateTime as the year-one text.
TEST(RecordsJson, DownLoadHistoryListWithRowsHasOnlyItsTwoKeys) {
  DownLoadHistoryList list{{DownLoadHistory{}, DownLoadHistory{}}, 2};
  Json j = list;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"downLoadHistory", "total"}));
  ASSERT_TRUE(j["downLoadHistory"].is_array());
  EXPECT_EQ(j["downLoadHistory"].size(), 2u);
  EXPECT_EQ(j["downLoadHistory"][0]["share"]["createTime"], "0001-01-01T00:00:00Z");
}

// A history row carries "reason" last, and only when it has one: rows without a reason keep
// exactly the keys they always had.
TEST(RecordsJson, HistoryReasonIsWrittenOnlyWhenSet) {
  // A default row gives the baseline key list. Its last key must stay updateTime and it must not
  // contain reason.
  DownLoadHistory plain;
  const std::vector<std::string> plainKeys = Keys(Json(plain));
  EXPECT_EQ(plainKeys.back(), "updateTime");
  EXPECT_EQ(std::count(plainKeys.begin(), plainKeys.end(), "reason"), 0);

  DownLoadHistory failed;
  failed.Status = kStatusFailed;
  failed.Reason = kReasonHostGone;
  const Json j = failed;
  EXPECT_EQ(Keys(j).back(), "reason");
  EXPECT_EQ(j["reason"], "hostGone");
  // Writing the failed row and reading it back must keep Reason.
  auto back = FromJsonText<DownLoadHistory>(ToJsonText(failed));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value().Reason, "hostGone");
}

// The 0xff byte cannot be written as UTF-8. The writer must substitute the replacement sequence
// the test looks for instead of throwing or returning an error.
TEST(RecordsJson, InvalidUtf8InTextIsReplacedNotFatal) {
  Share s;
  s.Title = "bad\xff.txt";
  EXPECT_NE(ToJsonText(s).find("bad\xEF\xBF\xBD.txt"), std::string::npos);
}

// Each record written and read back gives the same text; integers at the edges of int64 and
// above 2^53 survive exactly.
TEST(RecordsJson, EveryRecordRoundTrips) {
  // These are edge values. The int64 extremes must not wrap. 2^53+1 cannot be held by a double.
  // The instant before the epoch with a fraction exercises negative-time arithmetic.
  Share edge = SampleShare();
  edge.ShareId = std::numeric_limits<int64_t>::min();
  edge.Size = std::numeric_limits<int64_t>::max();
  edge.ExpireTime = 9007199254740993;  // 2^53 + 1
  edge.UpdateTime = At("1969-12-31T23:59:59.25Z");
  DownLoadHistory history;
  history.Share = edge;
  // 255 is the highest status that reads back. The range test below refuses 256 and -1.
  history.Status = 255;
  history.Finish = -1;

  // Writes the value, reads it as the same type, and writes it again. It returns (rewritten,
  // original), so any field lost or altered on the way shows up as a text difference.
  const auto roundTrip = [](const auto& value) -> std::pair<std::string, std::string> {
    using T = std::decay_t<decltype(value)>;
    std::string text = ToJsonText(value);
    base::Result<T> back = FromJsonText<T>(text);
    EXPECT_TRUE(back.ok()) << text << ": " << back.error().text();
    return {ToJsonText(back.value()), text};
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      roundTrip(edge),
      roundTrip(HostData{"n", "10.0.0.1", {edge, SampleShare()}}),
      roundTrip(HostList{"n", "10.0.0.1", std::numeric_limits<int32_t>::max(), 0.75f}),
      roundTrip(history),
      roundTrip(DownLoadHistoryList{{history, DownLoadHistory{}}, 9}),
      roundTrip(Profile{"n", "/f", -3, 65535, "x"}),
      roundTrip(JsonResultData{1, "m", Json::parse(R"({"z":1,"a":[1,2]})"), -7, "save_error"}),
      roundTrip(JsonShareList{0, "", HostData{"n", "10.0.0.1", {edge}}, std::nullopt, ""}),
      roundTrip(DelShare{"10.0.0.1", std::numeric_limits<int64_t>::max()}),
      roundTrip(EditHostName{"10.0.0.1", "名"}),
  };
  for (const auto& [back, original] : cases) EXPECT_EQ(back, original);

  // The map form is read from a JSON value rather than from text. The int64 minimum must survive
  // inside a nested share list.
  auto map = FromJson<HostMap>(HostMapToJson({{"10.0.0.1", HostData{"n", "10.0.0.1", {edge}}}}));
  ASSERT_TRUE(map.ok()) << map.error().text();
  ASSERT_EQ(map.value().size(), 1u);
  EXPECT_EQ(map.value().at("10.0.0.1").Share.at(0).ShareId, std::numeric_limits<int64_t>::min());
}

// Each pair is a document and the ShareId expected from it. An exact key beats any key that
// matches only by case folding, in either order. Among folded keys only, the last one wins.
// Folding also covers the long s. An underscore is not folded away, so "share_id" leaves the id at
// 0. An empty object or a null document reads as a default record.
TEST(RecordsJson, KeysMatchCaseInsensitivelyPreferringExact) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {R"({"ShareId":1,"shareId":2})", 2},  // exact wins
      {R"({"shareId":2,"ShareId":1})", 2},  // whatever the order
      {R"({"SHAREID":7})", 7},
      {R"({"ShareId":1,"SHAREID":3})", 3},  // no exact key: the last folded one
      {"{\"\xC5\xBFhareId\":4}", 4},        // U+017F long s folds to s
      {R"({"foo":1,"shareId":5,"bar":{"x":[]}})", 5},
      {R"({"share_id":6})", 0},
      {R"({})", 0},
      {"null", 0},
  };
  for (const auto& [text, want] : cases) {
    base::Result<Share> got = FromJsonText<Share>(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(got.value().ShareId, want) << text;
  }

  // Folding lets "sim" fill Sim and "NICK" fill Nick on a HostList. A key absent from a Share,
  // such as Sim, is matched on HostList.
  auto hostList = FromJsonText<HostList>(R"({"sim":0.5,"NICK":"a","shareCount":2})");
  ASSERT_TRUE(hostList.ok());
  EXPECT_FLOAT_EQ(hostList.value().Sim, 0.5f);
  EXPECT_EQ(hostList.value().Nick, "a");

  // Folding also applies inside a nested object, here "Share" and "TITLE".
  auto history = FromJsonText<DownLoadHistory>(R"({"Share":{"TITLE":"t"},"STATUS":2})");
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history.value().Share.Title, "t");
  EXPECT_EQ(history.value().Status, 2);
}

// Sim is skipped when a Share is read. Even a value of the wrong type under that key is not an
// error.
TEST(RecordsJson, SimIsIgnoredWhenReadingAShare) {
  for (const char* text : {R"({"Sim":0.5,"shareId":1})", R"({"sim":"not even a number"})"}) {
    base::Result<Share> got = FromJsonText<Share>(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(got.value().Sim, 0.0f) << text;
  }
}

// A null value behaves like a missing key. The field keeps its zero value, and null dates stay at
// the empty DateTime.
TEST(RecordsJson, MissingAndNullValuesLeaveZeroValues) {
  auto share = FromJsonText<Share>(R"({"title":null,"createTime":null,"size":null})");
  ASSERT_TRUE(share.ok());
  EXPECT_EQ(share.value().Title, "");
  EXPECT_TRUE(share.value().CreateTime.empty());

  for (const char* text :
       {R"({"share":null,"nick":"a"})", R"({"share":[],"nick":"a"})", R"({"nick":"a"})"}) {
    auto host = FromJsonText<HostData>(text);
    ASSERT_TRUE(host.ok()) << text;
    EXPECT_TRUE(host.value().Share.empty()) << text;
    EXPECT_EQ(host.value().Nick, "a");
  }

  auto list = FromJsonText<DownLoadHistoryList>(R"({"downLoadHistory":null})");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value().DownLoadHistory.empty());
  EXPECT_EQ(list.value().Total, 0);

  // A null element in the share array still yields a default Share in its slot. Indexes do not
  // shift, so element 1 keeps ShareId 3.
  auto withNullRow = FromJsonText<HostData>(R"({"share":[null,{"shareId":3}]})");
  ASSERT_TRUE(withNullRow.ok());
  ASSERT_EQ(withNullRow.value().Share.size(), 2u);
  EXPECT_EQ(withNullRow.value().Share[1].ShareId, 3);

  // The optional Total stays disengaged both when the key is missing and when it is null. Data
  // becomes a null JSON value.
  for (const char* text : {R"({"code":0})", R"({"code":0,"total":null})"}) {
    auto envelope = FromJsonText<JsonResultData>(text);
    ASSERT_TRUE(envelope.ok());
    EXPECT_FALSE(envelope.value().Total.has_value()) << text;
    EXPECT_TRUE(envelope.value().Data.is_null());
  }
  // A present 0 engages the optional, unlike a missing or null total.
  auto zeroTotal = FromJsonText<JsonShareList>(R"({"total":0,"data":{"nick":"x"}})");
  ASSERT_TRUE(zeroTotal.ok());
  EXPECT_EQ(zeroTotal.value().Total, std::optional<int64_t>(0));
  EXPECT_EQ(zeroTotal.value().Data.Nick, "x");
}

// Returns only the error of a read. It is ok when the read succeeded, and the table expects none
// of its entries to succeed.
template <typename T>
base::Error ReadError(std::string_view text) {
  base::Result<T> r = FromJsonText<T>(text);
  return r.error();
}

// 1e3 is refused although its value is whole, so exponent notation counts as not an integer.
// 9223372036854775808 and -9223372036854775809 lie one past each int64 end, and 2147483648 one
// past int32. status must fit 0..255 and downloadRoutine 0..65535. 1e300 is refused because a
// float cannot hold it. Store-text dates, numeric dates, empty text and truncated text are all
// refused.
TEST(RecordsJson, WrongTypesAndRangesAreErrorsNotCrashes) {
  using Reader = std::function<base::Error(std::string_view)>;
  const std::vector<std::pair<Reader, const char*>> cases = {
      {ReadError<Share>, R"({"shareId":"1"})"},
      {ReadError<Share>, R"({"shareId":1.5})"},
      {ReadError<Share>, R"({"shareId":1e3})"},
      {ReadError<Share>, R"({"shareId":9223372036854775808})"},
      {ReadError<Share>, R"({"shareId":-9223372036854775809})"},
      {ReadError<Share>, R"({"title":5})"},
      {ReadError<Share>, R"({"ip":["10.0.0.1"]})"},
      {ReadError<Share>, R"({"createTime":"yesterday"})"},
      {ReadError<Share>, R"({"createTime":"2024-01-02 03:04:05"})"},
      {ReadError<Share>, R"({"updateTime":1700000000})"},
      {ReadError<Share>, R"([])"},
      {ReadError<Share>, R"("share")"},
      {ReadError<Share>, R"({"shareId":1)"},
      {ReadError<Share>, ""},
      {ReadError<HostData>, R"({"share":{}})"},
      {ReadError<HostData>, R"({"share":[1]})"},
      {ReadError<HostData>, R"({"share":[{"size":"big"}]})"},
      {ReadError<HostList>, R"({"shareCount":2147483648})"},
      {ReadError<HostList>, R"({"Sim":"high"})"},
      {ReadError<HostList>, R"({"Sim":1e300})"},
      {ReadError<DownLoadHistory>, R"({"status":256})"},
      {ReadError<DownLoadHistory>, R"({"status":-1})"},
      {ReadError<DownLoadHistory>, R"({"share":[]})"},
      {ReadError<DownLoadHistory>, R"({"finish":true})"},
      {ReadError<DownLoadHistoryList>, R"({"total":"5"})"},
      {ReadError<DownLoadHistoryList>, R"({"downLoadHistory":{}})"},
      {ReadError<Profile>, R"({"downloadRoutine":65536})"},
      {ReadError<Profile>, R"({"updateTime":0})"},
      {ReadError<JsonResultData>, R"({"total":1.5})"},
      {ReadError<JsonResultData>, R"({"code":"0"})"},
      {ReadError<JsonShareList>, R"({"data":"x"})"},
      {ReadError<JsonShareList>, R"({"data":{"share":"x"}})"},
      {ReadError<DelShare>, R"({"shareId":null,"ip":1})"},
      {ReadError<EditHostName>, R"({"nick":{}})"},
      {ReadError<HostMap>, R"({"host":[]})"},
      {ReadError<HostMap>, R"({"host":{"10.0.0.1":5}})"},
  };
  // The std::function wrapper lets one loop run readers of different record types.
  for (const auto& [read, text] : cases) EXPECT_FALSE(read(text).ok()) << text;

  // The error names the field, and the record comes back empty rather than half filled.
  base::Result<Share> bad = FromJsonText<Share>(R"({"title":"kept?","size":"big"})");
  // The error names the field as Type.key. Title was valid but is still empty afterwards, so a
  // failed read returns a default record rather than a partial one.
  EXPECT_NE(bad.error().text().find("Share.size"), std::string::npos) << bad.error().text();
  EXPECT_EQ(bad.value().Title, "");
}

// ---- DateTime ----

// Taking a peer's record out of its document reads exactly what copying it out reads, the
// errors included: only the document is left empty.
TEST(RecordsJson, TakingARecordFromItsDocumentReadsWhatCopyingReads) {
  // The documents cover folded and exact keys, a null share list, wrong types at the top level and
  // in a nested share, a failure in the second share only, an array and null.
  const std::vector<std::string> documents = {
      R"({"nick":"a","ip":"10.0.0.1","share":[{"shareId":1,"title":"t.txt","ext":".txt"}]})",
      R"({"Nick":"folded","nick":"exact","SHARE":[{"TITLE":"x","title":"y"}]})",
      R"({"nick":"b","share":null})",
      R"({"nick":7})",
      R"({"share":[{"shareId":"one"}]})",
      R"({"share":[{"title":"a"},{"title":"b","createTime":"yesterday"}]})",
      R"([1,2])",
      R"(null)",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    // FromJson reads from the parsed document while it stays intact. TakeHostData is given the
    // document by move. Both the error text and the written result must match, even when the read
    // fails.
    auto document = ParseJson(text);
    ASSERT_TRUE(document.ok());
    const base::Result<HostData> copied = FromJson<HostData>(document.value());
    const base::Result<HostData> taken = TakeHostData(std::move(document).value());
    EXPECT_EQ(taken.ok(), copied.ok());
    EXPECT_EQ(taken.error().text(), copied.error().text());
    EXPECT_EQ(ToJsonText(taken.value()), ToJsonText(copied.value()));

    // The same document is placed as the data of an envelope, so that TakeShareList is checked on
    // the nested path as well.
    auto envelope = ParseJson(R"({"code":0,"msg":"m","data":)" + text + "}");
    ASSERT_TRUE(envelope.ok());
    const base::Result<JsonShareList> listCopied = FromJson<JsonShareList>(envelope.value());
    const base::Result<JsonShareList> listTaken = TakeShareList(std::move(envelope).value());
    EXPECT_EQ(listTaken.error().text(), listCopied.error().text());
    EXPECT_EQ(ToJsonText(listTaken.value()), ToJsonText(listCopied.value()));
  }
}

// Each pair is input and expected output. Trailing zeros of a fraction are dropped. Digits past
// microseconds are cut rather than rounded, so .1234567 gives .123456. An offset is subtracted to
// reach UTC: 09:38:09+02:30 gives 07:08:09, and 00:30+01:00 on March 1 steps back to February 29.
// Years 1 through 9999 hold.
TEST(DateTime, Rfc3339ReadAndWrite) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.120Z", "2024-05-06T07:08:09.12Z"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.1234567Z", "2024-05-06T07:08:09.123456Z"},
      {"2024-05-06T09:38:09+02:30", "2024-05-06T07:08:09Z"},
      {"2024-05-06T00:08:09-07:00", "2024-05-06T07:08:09Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = DateTime::FromRfc3339(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(t->ToRfc3339(), out) << in;
  }

  // These texts must be refused. They include a missing zone, a space separator, month 13,
  // February 30, hour 24, a dot with no digits, malformed offsets, offsets of 24 hours or 60
  // minutes, an offset without a colon, trailing text and a two-digit year.
  for (const char* bad :
       {"", "2024-05-06", "2024-05-06T07:08:09", "2024-05-06 07:08:09Z", "2024-13-01T00:00:00Z",
        "2024-02-30T00:00:00Z", "2024-05-06T24:00:00Z", "2024-05-06T07:08:09.Z",
        "2024-05-06T07:08:09+-5:00", "2024-05-06T07:08:09+24:00", "2024-05-06T07:08:09+01:60",
        "2024-05-06T07:08:09+0100", "2024-05-06T07:08:09Zjunk", "24-05-06T07:08:09Z"})
    EXPECT_FALSE(DateTime::FromRfc3339(bad).has_value()) << bad;
}

// The default DateTime is the year-one instant and counts as empty. One microsecond later it is no
// longer empty.
TEST(DateTime, EmptyValueIsTheYearOneInstant) {
  DateTime empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.ToRfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(empty, At("0001-01-01T00:00:00Z"));
  EXPECT_FALSE(At("0001-01-01T00:00:00.000001Z").empty());
  EXPECT_FALSE(DateTime::Now().empty());
}

// Store text is local wall-clock time, but records read it as the same wall-clock time in UTC:
// the zone of the machine must not shift it.
TEST(DateTime, StoreTextIsReadAsTheSameWallClockInUtc) {
  // TZ is saved so that it can be restored at the end. A zone away from UTC means any conversion
  // through local time would shift the expected results.
  const char* savedTz = std::getenv("TZ");
  const std::string saved = savedTz ? savedTz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();

  // Store text uses a space separator and an optional fraction. RFC 3339 text with Z is also
  // accepted, and both read as the same wall clock in UTC.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-05-06 07:08:09", "2024-05-06T07:08:09Z"},
      {"2024-05-06 07:08:09.25", "2024-05-06T07:08:09.25Z"},
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"0001-01-01 00:00:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [store, rfc] : cases) {
    auto t = DateTime::FromStoreText(store);
    ASSERT_TRUE(t.has_value()) << store;
    EXPECT_EQ(t->ToRfc3339(), rfc) << store;
  }
  // These are refused: a date alone, missing seconds, an offset, slashes and a trailing space.
  for (const char* bad : {"", "2024-05-06", "2024-05-06 07:08", "2024-05-06 07:08:09+08:00",
                          "2024/05/06 07:08:09", "2024-05-06 07:08:09 "})
    EXPECT_FALSE(DateTime::FromStoreText(bad).has_value()) << bad;

  // Writing store text drops the fraction by truncation, so .75 does not round 09 up to 10.
  EXPECT_EQ(At("2024-05-06T07:08:09.75Z").ToStoreText(), "2024-05-06 07:08:09");
  // The program's own current local store time must parse under a non-UTC zone.
  auto local = DateTime::FromStoreText(LocalStoreTimeNow());
  EXPECT_TRUE(local.has_value());

  // TZ is restored and tzset runs again, so that the tests that follow see the process's original
  // zone.
  if (savedTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace common
