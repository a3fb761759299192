// The choices a user makes in the pages, kept in the store's settings table (key, value)
// rather than in a configuration file: typed accessors over named keys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sqlite {

class Store;

// The name of a setting whose value is a T: std::string, int64_t, bool or
// std::vector<std::string>.
template <typename T>
struct SettingKey {
  std::string_view name;
};

// Every setting the program keeps, in one place. A name, once released, is never reused for
// another type or meaning: files of older versions keep what they stored under it.
namespace setting {
inline constexpr SettingKey<std::string> kDownloadFolder{"download_folder"};
inline constexpr SettingKey<std::string> kLanguage{"language"};
// Hosts the user added by hand, as their addresses.
inline constexpr SettingKey<std::vector<std::string>> kRememberedHosts{"remembered_hosts"};
// Folders shared as a whole, as absolute paths.
inline constexpr SettingKey<std::vector<std::string>> kSharedFolders{"shared_folders"};
// Network adapters the user chose to announce on, by name.
inline constexpr SettingKey<std::vector<std::string>> kAdapters{"adapters"};
}  // namespace setting

// A view of the store's settings; cheap to make, used from any thread. Get gives `fallback`
// when the key is not stored, when its value is not of the key's type (a file changed by hand
// or by another version), or when the store cannot be read (logged by the store). Set stores
// the value, replacing an earlier one, and returns the store's error.
class StoredSettings {
 public:
  explicit StoredSettings(Store& store) : store_(store) {}

  std::string Get(SettingKey<std::string> key, std::string fallback) const;
  int64_t Get(SettingKey<int64_t> key, int64_t fallback) const;
  bool Get(SettingKey<bool> key, bool fallback) const;
  std::vector<std::string> Get(SettingKey<std::vector<std::string>> key,
                               std::vector<std::string> fallback) const;

  base::Error Set(SettingKey<std::string> key, const std::string& value);
  base::Error Set(SettingKey<int64_t> key, int64_t value);
  base::Error Set(SettingKey<bool> key, bool value);
  base::Error Set(SettingKey<std::vector<std::string>> key, const std::vector<std::string>& value);
  // Changes a stored list in one step (the stored list, or an empty one, is handed to `change`),
  // so that two changes at once both count. `change` runs under the store's write lock: it
  // must only compute.
  base::Error Update(SettingKey<std::vector<std::string>> key,
                     const std::function<void(std::vector<std::string>&)>& change);

 private:
  Store& store_;
};

}  // namespace sqlite
