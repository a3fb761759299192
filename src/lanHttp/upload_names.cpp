#include "lanHttp/upload_names.h"

#include <algorithm>
#include <set>

#include "common/file_name.h"

namespace lanHttp {

using common::CutAtCharacter;
using common::kMaxNameBytes;

std::string NextNumberedName(std::string_view previous, std::string_view ext, int j) {
  std::string_view base =
      previous.substr(0, previous.size() - std::min(ext.size(), previous.size()));
  const std::string suffix = "(" + std::to_string(j) + ")" + std::string(ext);
  if (base.size() + suffix.size() > kMaxNameBytes)
    base = CutAtCharacter(base, kMaxNameBytes - std::min(suffix.size(), kMaxNameBytes));
  return std::string(base) + suffix;
}

NameChoice ChooseUploadName(const std::string& name, const std::string& ext, int64_t size,
                            int64_t mtimeMs, const NameLookup& lookup,
                            const std::set<std::string>& otherBytes) {
  using Kind = NameChoice::Kind;
  const auto plain = lookup(name);
  if (!plain) return {Kind::kSave, name};
  if (plain->regular && plain->size == size && plain->mtimeMs == mtimeMs &&
      !otherBytes.contains(name))
    return {Kind::kReceivedBefore, name};

  std::string current = name;
  std::set<std::string> tried{name};
  for (int j = 1; j <= kMaxNumberedName; ++j) {
    current = NextNumberedName(current, ext, j);
    // A name at the length limit loses the end of its base to the new number, so it can come
    // back as a name already looked at ("…(1).txt" numbered 1 again); that one is not free. An
    // extension so long that number and extension alone pass the limit gives no usable name.
    if (current.size() > kMaxNameBytes || !tried.insert(current).second) continue;
    const auto numbered = lookup(current);
    if (!numbered) return {Kind::kSave, current};
    if (numbered->regular && numbered->size == size && !otherBytes.contains(current))
      return {Kind::kReceivedBefore, current};
  }
  return {Kind::kNoFreeName, ""};
}

bool DeclaredBodyCannotFit(std::optional<uint64_t> contentLength, int64_t freeBytes) {
  if (!contentLength) return false;
  const uint64_t room = static_cast<uint64_t>(std::max<int64_t>(freeBytes, 0)) +
                        static_cast<uint64_t>(kFramingAllowance);
  return *contentLength > room;
}

}  // namespace lanHttp
