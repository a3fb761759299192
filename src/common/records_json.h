// JSON forms of the shared records. The keys, their letter case and their order are a contract
// with both web pages and with other peers, so every record is written into an ordered_json
// object in a fixed key order.
//
// Writing: to_json overloads (found by argument-dependent lookup, so records nest inside any
// ordered_json value), plus ToJsonText for compact text.
// - DownLoadHistoryList.DownLoadHistory and HostData.Share are written as null when empty: an
//   empty list is indistinguishable here from a list that was never filled, and a host read from
//   an empty store has never been given one. Readers accept null and [] alike.
// - "total" is left out when zero (DownLoadHistoryList) or absent (the two envelopes).
// - Share.Sim is never written; HostList.Sim is written under "Sim".
// - Date-times are RFC 3339 in UTC; the empty value is 0001-01-01T00:00:00Z.
//
// Reading: FromJson<T> / FromJsonText<T> return a Result and never throw.
// - A key matches its field without regard to letter case; when an object holds both an exact
//   and a case-folded match, the exact one wins, otherwise the last case-folded one does.
// - Unknown keys are ignored, missing keys and null values leave the zero value (a null list is
//   an empty list, a null "total" is absent).
// - A value of the wrong type, an integer out of its field's range, a number with a fraction or
//   exponent for an integer field, or a date-time that is not RFC 3339 fails the whole read; the
//   error text names the key. Integers are read exactly (never through a double).
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/limits.h"
#include "common/records.h"

namespace common {

void to_json(nlohmann::ordered_json& j, const Share& v);
void to_json(nlohmann::ordered_json& j, const HostData& v);
void to_json(nlohmann::ordered_json& j, const HostList& v);
void to_json(nlohmann::ordered_json& j, const DownLoadHistory& v);
void to_json(nlohmann::ordered_json& j, const DownLoadHistoryList& v);
void to_json(nlohmann::ordered_json& j, const Profile& v);
void to_json(nlohmann::ordered_json& j, const JsonResultData& v);
void to_json(nlohmann::ordered_json& j, const JsonShareList& v);
void to_json(nlohmann::ordered_json& j, const DelShare& v);
void to_json(nlohmann::ordered_json& j, const EditHostName& v);

// The registry's hosts by address, as a plain value (see netShare::Snapshot).
using HostMap = std::map<std::string, HostData>;

// The registry's JSON form: {"host": {address: HostData, ...}}, addresses in sorted order.
nlohmann::ordered_json HostMapToJson(const HostMap& hosts);

// Compact text. Text fields need not be valid UTF-8 (file names come straight from disks and
// peers); invalid bytes are written as U+FFFD instead of failing.
std::string DumpJson(const nlohmann::ordered_json& j);

template <typename T>
std::string ToJsonText(const T& value) {
  return DumpJson(nlohmann::ordered_json(value));
}

// Per-record readers behind FromJson: fill `out` (which must hold the zero value) and return
// the error, if any. On error `out` may be partly filled.
base::Error ReadJson(const nlohmann::ordered_json& j, Share& out);
base::Error ReadJson(const nlohmann::ordered_json& j, HostData& out);
base::Error ReadJson(const nlohmann::ordered_json& j, HostList& out);
base::Error ReadJson(const nlohmann::ordered_json& j, DownLoadHistory& out);
base::Error ReadJson(const nlohmann::ordered_json& j, DownLoadHistoryList& out);
base::Error ReadJson(const nlohmann::ordered_json& j, Profile& out);
base::Error ReadJson(const nlohmann::ordered_json& j, JsonResultData& out);
base::Error ReadJson(const nlohmann::ordered_json& j, JsonShareList& out);
base::Error ReadJson(const nlohmann::ordered_json& j, DelShare& out);
base::Error ReadJson(const nlohmann::ordered_json& j, EditHostName& out);
// The registry's JSON form, as written by HostMapToJson.
base::Error ReadJson(const nlohmann::ordered_json& j, HostMap& out);

// Parses text without exceptions; the error describes where the text is malformed.
// Parsing keeps the document's key order, which the case-folded key matching relies on.
base::Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// The shape of a document from a peer, watched byte by byte as the text goes by: nesting depth,
// the length of any one token (a string or a bare literal), and the number of tokens (keys
// and values alike). Keeps a parsed document's memory in proportion to the text: without it a
// few megabytes of "[[[[" or "{},{}," cost gigabytes once built.
class JsonShapeGuard {
 public:
  struct Bounds {
    size_t maxDepth = kMaxJsonDepth;
    size_t maxTokenBytes = kMaxJsonTokenBytes;
    size_t maxTokens = kMaxJsonTokens;
  };
  JsonShapeGuard() : JsonShapeGuard(Bounds{}) {}
  explicit JsonShapeGuard(Bounds bounds) : bounds_(bounds) {}

  // False, from the first byte that breaks a bound on; the error then says which.
  bool Accept(char c);
  const base::Error& error() const { return error_; }

 private:
  const Bounds bounds_;
  bool inString_ = false;
  bool escaped_ = false;
  size_t depth_ = 0;
  size_t tokenBytes_ = 0;
  size_t tokens_ = 0;
  base::Error error_;
};

// Parses a document from a peer under JsonShapeGuard, reading `in` only as far as needed; a
// document that breaks a bound is refused before it is built any further.
base::Result<nlohmann::ordered_json> ParsePeerJson(std::istream& in,
                                                   JsonShapeGuard::Bounds bounds = {});
base::Result<nlohmann::ordered_json> ParsePeerJson(std::string_view text,
                                                   JsonShapeGuard::Bounds bounds = {});

// Records that arrive from other peers: read under the peer bounds above, and refused when a
// nick or a share list is longer than its limit (common/limits.h).
template <typename T>
inline constexpr bool kIsPeerRecord =
    std::is_same_v<T, HostData> || std::is_same_v<T, JsonShareList> || std::is_same_v<T, HostMap>;

// A record from a JSON value; on error the value is the zero record.
template <typename T>
base::Result<T> FromJson(const nlohmann::ordered_json& j) {
  T value{};
  if (base::Error error = ReadJson(j, value)) return base::Result<T>(std::move(error));
  return base::Result<T>(std::move(value));
}

// A record from JSON text; malformed text is an error like any other. Peer records are parsed
// under the peer bounds.
template <typename T>
base::Result<T> FromJsonText(std::string_view text) {
  base::Result<nlohmann::ordered_json> parsed =
      kIsPeerRecord<T> ? ParsePeerJson(text) : ParseJson(text);
  if (!parsed.ok()) return base::Result<T>(parsed.error());
  return FromJson<T>(parsed.value());
}

// A peer record read from a stream as it arrives (a sync reply).
template <typename T>
base::Result<T> FromPeerJson(std::istream& in) {
  base::Result<nlohmann::ordered_json> parsed = ParsePeerJson(in);
  if (!parsed.ok()) return base::Result<T>(parsed.error());
  return FromJson<T>(parsed.value());
}

}  // namespace common
