#include "common/records_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/peer_record.h"

namespace common {
namespace {

using Json = nlohmann::ordered_json;

// ---- writing ----

// A float32 written with the fewest digits that read back as the same float ("0.85333335",
// not the digits of its double widening), and whole values without a fraction ("1").
Json FloatJson(float f) {
  if (!std::isfinite(f)) return Json(f);  // written as null; never produced by the matcher
  if (f == std::trunc(f) && std::fabs(f) < 1e15f) return Json(static_cast<int64_t>(f));
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return Json(f);
  *end = '\0';
  return Json(std::strtod(buf, nullptr));
}

template <typename T>
Json ListOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  Json array = Json::array();
  for (const T& item : list) array.push_back(Json(item));
  return array;
}

// ---- reading ----

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "number with a fraction or exponent";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    default:
      return "value";
  }
}

// Folds an incoming key for the case-insensitive match against the lower camel case keys of the
// records: ASCII letters, plus the two non-ASCII letters whose simple case folding is an ASCII
// letter (U+017F long s -> s, U+212A Kelvin sign -> k).
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

template <typename Int>
bool ToInteger(const Json& v, Int& out) {
  if (const auto* u = v.get_ptr<const Json::number_unsigned_t*>()) {
    if (!std::in_range<Int>(*u)) return false;
    out = static_cast<Int>(*u);
    return true;
  }
  if (const auto* s = v.get_ptr<const Json::number_integer_t*>()) {
    if (!std::in_range<Int>(*s)) return false;
    out = static_cast<Int>(*s);
    return true;
  }
  return false;
}

template <typename Int>
const char* IntName() {
  if constexpr (std::is_same_v<Int, int64_t>) return "int64";
  if constexpr (std::is_same_v<Int, int32_t>) return "int";
  if constexpr (std::is_same_v<Int, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<Int, uint8_t>) return "uint8";
  return "integer";
}

// Set while a document that is discarded afterwards is read (TakeFromDocument): its strings
// are moved into the record instead of copied, so a large record is not held twice.
thread_local bool takingStrings = false;

// Reads the fields of one JSON object into a record. The first failure is kept and every later
// step does nothing, so a reader is a straight list of field reads.
class ObjectReader {
 public:
  // `record` names the record in error texts. A null value reads as the zero record.
  ObjectReader(const Json& j, const char* record) : record_(record) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      error_ = base::Error(std::string("json: cannot read ") + TypeName(j) + " into " + record);
      return;
    }
    keys_.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it)
      keys_.push_back({&it.key(), FoldKey(it.key()), &it.value()});
  }

  base::Error TakeError() { return std::move(error_); }

  template <typename Int>
  void Integer(const char* key, Int& out) {
    if (const Json* v = Find(key); v && !ToInteger(*v, out))
      Fail(key, *v, v->is_number_integer() ? "out of range for " : "", IntName<Int>());
  }

  void OptionalInteger(const char* key, std::optional<int64_t>& out) {
    if (const Json* v = Find(key)) {
      int64_t value = 0;
      if (!ToInteger(*v, value)) return Fail(key, *v, "", "int64");
      out = value;
    }
  }

  void Text(const char* key, std::string& out) {
    if (const Json* v = Find(key)) {
      // Every field reads a value of its own, so a taken string is never read again.
      if (const auto* s = v->get_ptr<const Json::string_t*>())
        out = takingStrings ? std::move(const_cast<Json::string_t&>(*s)) : *s;
      else
        Fail(key, *v, "", "string");
    }
  }

  void Float(const char* key, float& out) {
    if (const Json* v = Find(key)) {
      double d = v->is_number() ? v->get<double>() : std::numeric_limits<double>::infinity();
      if (!(std::fabs(d) <= std::numeric_limits<float>::max()))
        return Fail(key, *v, v->is_number() ? "out of range for " : "", "float32");
      out = static_cast<float>(d);
    }
  }

  void Time(const char* key, DateTime& out) {
    if (const Json* v = Find(key)) {
      const auto* s = v->get_ptr<const Json::string_t*>();
      if (!s) return Fail(key, *v, "", "RFC 3339 date-time");
      std::optional<DateTime> t = DateTime::FromRfc3339(*s);
      if (!t) {
        error_ = base::Error("json: cannot read \"" + *s + "\" as an RFC 3339 date-time into " +
                             record_ + "." + key);
        return;
      }
      out = *t;
    }
  }

  template <typename T>
  void Record(const char* key, T& out) {
    if (const Json* v = Find(key)) error_ = ReadJson(*v, out);
  }

  template <typename T>
  void List(const char* key, std::vector<T>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, *v, "", "list");
    out.reserve(v->size());
    for (const Json& item : *v) {
      out.emplace_back();
      if (error_ = ReadJson(item, out.back()); error_) return;
    }
  }

  void Any(const char* key, Json& out) {
    if (const Json* v = Find(key)) out = *v;
  }

  // Reads one field by its C++ type (the counterpart of FieldWriter).
  template <typename T>
  void Field(const char* key, T& out) {
    if constexpr (IsList<T>::value) {
      List(key, out);
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      OptionalInteger(key, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      Text(key, out);
    } else if constexpr (std::is_same_v<T, DateTime>) {
      Time(key, out);
    } else if constexpr (std::is_same_v<T, float>) {
      Float(key, out);
    } else if constexpr (std::is_integral_v<T>) {
      Integer(key, out);
    } else if constexpr (std::is_same_v<T, Json>) {
      Any(key, out);
    } else {
      Record(key, out);
    }
  }

  // The raw value of `key`, for readers with a shape of their own; nullptr when absent or null.
  const Json* Raw(const char* key) { return Find(key); }

 private:
  struct Key {
    const std::string* exact;
    std::string folded;
    const Json* value;
  };

  // The value of `key` (given in its lower camel case form): an exact match wins, else the last
  // case-folded match. Null and absent values, and any lookup after a failure, give nullptr.
  const Json* Find(const char* key) {
    if (error_) return nullptr;
    const std::string folded = FoldKey(key);
    const Json* found = nullptr;
    for (const Key& k : keys_) {
      if (*k.exact == key) {
        found = k.value;
        break;
      }
      if (k.folded == folded) found = k.value;
    }
    return found && !found->is_null() ? found : nullptr;
  }

  void Fail(const char* key, const Json& v, const char* qualifier, const char* want) {
    error_ = base::Error(std::string("json: cannot read ") + TypeName(v) + " into " + record_ +
                         "." + key + " (" + qualifier + want + ")");
  }

  const char* record_;
  std::vector<Key> keys_;
  base::Error error_;
};

// ---- the field lists ----
// One list per record drives both directions: the writer emits the keys in this order, the
// reader looks each one up. A field's C++ type picks how it is written and read (see
// FieldWriter and ObjectReader::Field).

enum class Omit { kNever, kWhenZero, kWhenEmpty };

template <typename R, typename Record>
concept RecordRef = std::same_as<std::remove_const_t<R>, Record>;

template <RecordRef<Share> R, typename F>
void Fields(R& v, F&& f) {
  f("shareId", v.ShareId);
  f("title", v.Title);
  f("localPath", v.LocalPath);
  f("ext", v.Ext);
  f("size", v.Size);
  f("expireTime", v.ExpireTime);
  f("ip", v.Ip);
  f("createTime", v.CreateTime);
  f("updateTime", v.UpdateTime);
}

template <RecordRef<HostData> R, typename F>
void Fields(R& v, F&& f) {
  f("nick", v.Nick);
  f("ip", v.Ip);
  f("share", v.Share);
}

template <RecordRef<HostList> R, typename F>
void Fields(R& v, F&& f) {
  f("nick", v.Nick);
  f("ip", v.Ip);
  f("shareCount", v.ShareCount);
  f("Sim", v.Sim);
}

template <RecordRef<DownLoadHistory> R, typename F>
void Fields(R& v, F&& f) {
  f("historyId", v.HistoryId);
  f("title", v.Title);
  f("localPath", v.LocalPath);
  f("ip", v.Ip);
  f("share", v.Share);
  f("ext", v.Ext);
  f("size", v.Size);
  f("finish", v.Finish);
  f("status", v.Status);
  f("createTime", v.CreateTime);
  f("updateTime", v.UpdateTime);
  f("reason", v.Reason, Omit::kWhenEmpty);
}

template <RecordRef<DownLoadHistoryList> R, typename F>
void Fields(R& v, F&& f) {
  f("downLoadHistory", v.DownLoadHistory);
  f("total", v.Total, Omit::kWhenZero);
}

template <RecordRef<Profile> R, typename F>
void Fields(R& v, F&& f) {
  f("nick", v.Nick);
  f("lastShareFolder", v.LastShareFolder);
  f("qrTime", v.QrTime);
  f("downloadRoutine", v.DownloadRoutine);
  f("updateTime", v.UpdateTime);
}

// The two reply envelopes differ only in the type of "data".
template <typename R, typename F>
requires RecordRef<R, JsonResultData> || RecordRef<R, JsonShareList>
void Fields(R& v, F&& f) {
  f("code", v.Code);
  f("msg", v.Msg);
  f("msgCode", v.MsgCode, Omit::kWhenEmpty);
  f("data", v.Data);
  f("total", v.Total);
}

template <RecordRef<DelShare> R, typename F>
void Fields(R& v, F&& f) {
  f("ip", v.Ip);
  f("shareId", v.ShareId);
}

template <RecordRef<EditHostName> R, typename F>
void Fields(R& v, F&& f) {
  f("ip", v.Ip);
  f("nick", v.Nick);
}

// Writes one field: lists as null when empty, date-times as RFC 3339, floats with the fewest
// digits, an absent optional not at all, records as their own objects.
struct FieldWriter {
  Json& j;
  template <typename T>
  void operator()(const char* key, const T& value, Omit omit = Omit::kNever) const {
    if constexpr (IsList<T>::value) {
      j[key] = ListOrNull(value);
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      if (value) j[key] = *value;
    } else if constexpr (std::is_same_v<T, DateTime>) {
      j[key] = value.ToRfc3339();
    } else if constexpr (std::is_same_v<T, float>) {
      j[key] = FloatJson(value);
    } else if constexpr (std::is_integral_v<T>) {
      if (omit == Omit::kWhenZero && value == 0) return;
      j[key] = value;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (omit == Omit::kWhenEmpty && value.empty()) return;
      j[key] = value;
    } else {
      j[key] = Json(value);
    }
  }
};

template <typename T>
void WriteFields(Json& j, const T& v) {
  j = Json::object();
  Fields(v, FieldWriter{j});
}

template <typename T>
base::Error ReadFields(const Json& j, T& out, const char* record) {
  ObjectReader r(j, record);
  Fields(out, [&r](const char* key, auto& value, Omit = Omit::kNever) { r.Field(key, value); });
  return r.TakeError();
}

}  // namespace

void to_json(Json& j, const Share& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const HostData& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const HostList& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const DownLoadHistory& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const DownLoadHistoryList& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const Profile& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const JsonResultData& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const JsonShareList& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const DelShare& v) {
  WriteFields(j, v);
}
void to_json(Json& j, const EditHostName& v) {
  WriteFields(j, v);
}

Json HostMapToJson(const HostMap& hosts) {
  Json byAddress = Json::object();
  for (const auto& [address, host] : hosts) byAddress[address] = Json(host);
  Json j = Json::object();
  j["host"] = std::move(byAddress);
  return j;
}

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Error ReadJson(const Json& j, Share& out) {
  return ReadFields(j, out, "Share");
}

base::Error ReadJson(const Json& j, HostData& out) {
  if (base::Error error = ReadFields(j, out, "HostData")) return error;
  if (out.Nick.size() > kMaxNickBytes)
    return base::Error("json: HostData.nick is longer than " + std::to_string(kMaxNickBytes) +
                       " bytes");
  if (out.Share.size() > kMaxSharesPerHost)
    return base::Error("json: HostData.share lists more than " + std::to_string(kMaxSharesPerHost) +
                       " shares");
  return base::Error();
}

base::Error ReadJson(const Json& j, HostList& out) {
  return ReadFields(j, out, "HostList");
}
base::Error ReadJson(const Json& j, DownLoadHistory& out) {
  return ReadFields(j, out, "DownLoadHistory");
}
base::Error ReadJson(const Json& j, DownLoadHistoryList& out) {
  return ReadFields(j, out, "DownLoadHistoryList");
}
base::Error ReadJson(const Json& j, Profile& out) {
  return ReadFields(j, out, "Profile");
}
base::Error ReadJson(const Json& j, JsonResultData& out) {
  return ReadFields(j, out, "JsonResultData");
}
base::Error ReadJson(const Json& j, JsonShareList& out) {
  return ReadFields(j, out, "JsonShareList");
}
base::Error ReadJson(const Json& j, DelShare& out) {
  return ReadFields(j, out, "DelShare");
}
base::Error ReadJson(const Json& j, EditHostName& out) {
  return ReadFields(j, out, "EditHostName");
}

base::Error ReadJson(const Json& j, HostMap& out) {
  ObjectReader r(j, "netShare");
  const Json* byAddress = r.Raw("host");
  if (base::Error error = r.TakeError()) return error;
  if (!byAddress) return base::Error();
  if (!byAddress->is_object())
    return base::Error(std::string("json: cannot read ") + TypeName(*byAddress) +
                       " into netShare.host");
  for (auto it = byAddress->begin(); it != byAddress->end(); ++it) {
    HostData host;
    if (base::Error error = ReadJson(it.value(), host)) return error;
    out[it.key()] = std::move(host);
  }
  return base::Error();
}

bool JsonShapeGuard::Accept(char c) {
  if (error_) return false;
  auto fail = [this](std::string what) {
    error_ = base::Error("json: " + std::move(what));
    return false;
  };
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      tokenBytes_ = 0;
      return true;
    }
    if (++tokenBytes_ > bounds_.maxTokenBytes)
      return fail("a text is longer than " + std::to_string(bounds_.maxTokenBytes) + " bytes");
    return true;
  }
  const bool bare = !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' ||
                      c == '{' || c == '}' || c == '[' || c == ']' || c == '"');
  if (!bare) tokenBytes_ = 0;
  const bool startsToken = c == '"' || c == '{' || c == '[' || (bare && tokenBytes_ == 0);
  if (startsToken && ++tokens_ > bounds_.maxTokens)
    return fail("more than " + std::to_string(bounds_.maxTokens) + " values");
  if (c == '"') {
    inString_ = true;
  } else if (c == '{' || c == '[') {
    if (++depth_ > bounds_.maxDepth)
      return fail("nested deeper than " + std::to_string(bounds_.maxDepth) + " levels");
  } else if (c == '}' || c == ']') {
    if (depth_ > 0) --depth_;
  } else if (bare && ++tokenBytes_ > bounds_.maxTokenBytes) {
    return fail("a value is longer than " + std::to_string(bounds_.maxTokenBytes) + " bytes");
  }
  return true;
}

namespace {

// Passes the bytes of `source` through a JsonShapeGuard; ends the stream at the first byte
// that breaks a bound, so the parser stops there and builds nothing more.
class GuardedBuffer : public std::streambuf {
 public:
  GuardedBuffer(std::streambuf& source, JsonShapeGuard::Bounds bounds)
      : source_(source), guard_(bounds) {}
  const base::Error& error() const { return guard_.error(); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (guard_.error()) return traits_type::eof();
    const std::streamsize got = source_.sgetn(chunk_.data(), chunk_.size());
    std::streamsize passed = 0;
    while (passed < got && guard_.Accept(chunk_[static_cast<size_t>(passed)])) ++passed;
    if (passed == 0) return traits_type::eof();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + passed);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::streambuf& source_;
  JsonShapeGuard guard_;
  std::array<char, 4096> chunk_{};
};

// A read-only view of text as a stream buffer, without copying it.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // never written: no put area
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

base::Result<Json> ParsePeerJson(std::istream& in, JsonShapeGuard::Bounds bounds) {
  if (in.rdbuf() == nullptr) return base::Error("json: no input");
  GuardedBuffer guarded(*in.rdbuf(), bounds);
  std::istream source(&guarded);
  try {
    return Json::parse(source);
  } catch (const nlohmann::json::exception& e) {
    if (guarded.error()) return guarded.error();
    return base::Error(std::string("json: ") + e.what());
  }
}

base::Result<Json> ParsePeerJson(std::string_view text, JsonShapeGuard::Bounds bounds) {
  TextBuffer buffer(text);
  std::istream in(&buffer);
  return ParsePeerJson(in, bounds);
}

base::Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("json: ") + e.what());
  }
}

}  // namespace common

namespace common {

namespace {

template <typename T>
base::Result<T> TakeFromDocument(Json&& document) {
  takingStrings = true;
  base::Result<T> read = FromJson<T>(document);
  takingStrings = false;
  document = Json();
  return read;
}

}  // namespace

base::Result<HostData> TakeHostData(nlohmann::ordered_json&& document) {
  return TakeFromDocument<HostData>(std::move(document));
}

base::Result<JsonShareList> TakeShareList(nlohmann::ordered_json&& document) {
  return TakeFromDocument<JsonShareList>(std::move(document));
}

}  // namespace common
