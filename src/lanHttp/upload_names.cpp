#include "lanHttp/upload_names.h"

#include <algorithm>
#include <set>

namespace lanHttp {

namespace {

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first `max` bytes or fewer, never ending inside a multi-byte character.
std::string_view CutAtCharacter(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && IsContinuationByte(text[n])) --n;
  return text.substr(0, n);
}

}  // namespace

std::optional<std::string> SafeUploadName(std::string_view uploaded) {
  const std::size_t separator = uploaded.find_last_of("/\\");
  if (separator != std::string_view::npos) uploaded.remove_prefix(separator + 1);

  std::string name;
  name.reserve(uploaded.size());
  std::copy_if(uploaded.begin(), uploaded.end(), std::back_inserter(name),
               [](char c) { return !IsControl(c); });
  // "C:name" names a file relative to drive C's current folder on Windows.
  while (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') name.erase(0, 2);

  if (name.size() > kMaxNameBytes) {
    const std::string ext = UploadExt(name);
    if (ext.size() <= kMaxNameBytes / 2) {
      const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
      name = std::string(CutAtCharacter(stem, kMaxNameBytes - ext.size())) + ext;
    } else {
      name = std::string(CutAtCharacter(name, kMaxNameBytes));
    }
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string UploadExt(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (separator != std::string_view::npos && dot < separator) return "";
  return std::string(name.substr(dot));
}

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
