/*
 * Converts setting values to and from the text the store keeps under each key. Reads use
 * Store::ReadSetting; writes use WriteSetting, or UpdateSetting when a list is changed in place.
 * Each Get falls back when the key is absent or its text does not parse as the key's type, and
 * each Set encodes the value and returns the store's error.
 */
#include "sqlite/settings.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/integer.h"
#include "sqlite/store.h"

namespace sqlite {

// Stored forms: a text as it is, an integer in decimal, a truth value as "1" or "0", a list
// of texts as a JSON array of strings.

std::string StoredSettings::Get(SettingKey<std::string> key, std::string fallback) const {
  std::optional<std::string> text = store_.ReadSetting(key.name);
  return text ? std::move(*text) : std::move(fallback);
}

int64_t StoredSettings::Get(SettingKey<int64_t> key, int64_t fallback) const {
  std::optional<std::string> text = store_.ReadSetting(key.name);
  if (!text) return fallback;
  // A text that ParseInteger does not accept, such as "4x", also gives the fallback.
  return common::ParseInteger<int64_t>(*text).value_or(fallback);
}

bool StoredSettings::Get(SettingKey<bool> key, bool fallback) const {
  std::optional<std::string> text = store_.ReadSetting(key.name);
  // Only the exact texts "1" and "0" count; "true", "2" or a missing key give the fallback.
  if (text == "1") return true;
  if (text == "0") return false;
  return fallback;
}

namespace {

std::optional<std::vector<std::string>> ParseList(const std::string& text) {
  // Without exceptions, malformed JSON parses to a discarded value, which is not an array, so it
  // gives nullopt.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const nlohmann::json& item : parsed) {
    // A single non-string element rejects the whole list: ["a", 1] gives nullopt rather than
    // ["a"].
    if (!item.is_string()) return std::nullopt;
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Compact JSON with no indentation; for example, the list a, b becomes ["a","b"].
std::string ListText(const std::vector<std::string>& list) {
  // Texts that are not UTF-8 are stored with the bad bytes replaced rather than not at all.
  return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> StoredSettings::Get(SettingKey<std::vector<std::string>> key,
                                             std::vector<std::string> fallback) const {
  std::optional<std::string> text = store_.ReadSetting(key.name);
  if (!text) return fallback;
  std::optional<std::vector<std::string>> list = ParseList(*text);
  return list ? std::move(*list) : std::move(fallback);
}

base::Error StoredSettings::Update(SettingKey<std::vector<std::string>> key,
                                   const std::function<void(std::vector<std::string>&)>& change) {
  return store_.UpdateSetting(key.name, [&change](const std::optional<std::string>& stored) {
    // A stored text that is not a list of strings counts as empty, so `change` starts from an
    // empty list and its result replaces that text.
    std::vector<std::string> list = stored ? ParseList(*stored).value_or(std::vector<std::string>{})
                                           : std::vector<std::string>{};
    change(list);
    return ListText(list);
  });
}

base::Error StoredSettings::Set(SettingKey<std::string> key, const std::string& value) {
  return store_.WriteSetting(key.name, value);
}

base::Error StoredSettings::Set(SettingKey<int64_t> key, int64_t value) {
  // Stored in decimal, the form the int64_t Get parses back.
  return store_.WriteSetting(key.name, std::to_string(value));
}

base::Error StoredSettings::Set(SettingKey<bool> key, bool value) {
  return store_.WriteSetting(key.name, value ? "1" : "0");
}

base::Error StoredSettings::Set(SettingKey<std::vector<std::string>> key,
                                const std::vector<std::string>& value) {
  return store_.WriteSetting(key.name, ListText(value));
}

}  // namespace sqlite
