// The file name of an upload comes from any phone on the LAN and decides where bytes are
// written. Whatever the bytes: the stored name is one path element (no separator, no control
// character, no drive prefix, not "", "." or ".."), at most kMaxNameBytes, valid UTF-8 when the
// upload's name was, and already safe (reducing it again changes nothing). Against a share
// folder whose entries the input also chooses, the chosen name is free or an equal file, every
// name tried is different and safe, and a name known to hold other bytes is never reused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/file_name.h"
#include "lanHttp/upload_names.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Lead and continuation bytes in order; overlong forms are not looked at, as cutting a name only
// has to keep its sequences whole.
bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += length;
  }
  return true;
}

void CheckSafe(const std::string& name) {
  Check(!name.empty() && name != "." && name != "..");
  Check(name.size() <= common::kMaxNameBytes);
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    Check(c != '/' && c != '\\' && byte >= 0x20 && byte != 0x7f);
  }
  const bool drivePrefix =
      name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  Check(!drivePrefix);
  Check(common::SafeFileName(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int64_t uploadSize = input.ConsumeIntegralInRange<int64_t>(0, 3);
  const int64_t uploadMtime = input.ConsumeIntegralInRange<int64_t>(0, 1);
  const uint8_t otherBytesMask = input.ConsumeIntegral<uint8_t>();
  const std::string uploaded = input.ConsumeRandomLengthString(1024);

  const std::optional<std::string> name = common::SafeFileName(uploaded);
  if (!name) return 0;
  CheckSafe(*name);
  if (ValidUtf8(uploaded)) Check(ValidUtf8(*name));
  const std::string ext = common::ExtensionOf(*name);

  // The plain name and the first numbered ones may be known to hold other bytes.
  std::set<std::string> otherBytes;
  std::string candidate = *name;
  for (int j = 1; j <= 3; ++j) {
    if (otherBytesMask & (1 << j)) otherBytes.insert(candidate);
    candidate = lanHttp::NextNumberedName(candidate, ext, j);
  }

  // The folder answers each name the first time it is asked, as the rest of the input says.
  std::map<std::string, std::optional<lanHttp::ExistingFile>> folder;
  std::string lastLooked;
  const lanHttp::NameLookup lookup =
      [&](const std::string& looked) -> std::optional<lanHttp::ExistingFile> {
    CheckSafe(looked);
    Check(!folder.contains(looked));  // never the same name twice
    std::optional<lanHttp::ExistingFile> entry;
    if (input.ConsumeBool())
      entry =
          lanHttp::ExistingFile{input.ConsumeBool(), input.ConsumeIntegralInRange<int64_t>(0, 3),
                                input.ConsumeIntegralInRange<int64_t>(0, 1)};
    folder[looked] = entry;
    lastLooked = looked;
    return entry;
  };

  const lanHttp::NameChoice choice =
      lanHttp::ChooseUploadName(*name, ext, uploadSize, uploadMtime, lookup, otherBytes);
  using Kind = lanHttp::NameChoice::Kind;
  switch (choice.kind) {
    case Kind::kSave:
      Check(choice.name == lastLooked && !folder.at(choice.name));
      break;
    case Kind::kReceivedBefore: {
      Check(choice.name == lastLooked && !otherBytes.contains(choice.name));
      const lanHttp::ExistingFile& file = *folder.at(choice.name);
      Check(file.regular && file.size == uploadSize);
      if (choice.name == *name) Check(file.mtimeMs == uploadMtime);
      break;
    }
    case Kind::kNoFreeName:
      // Every name looked at was taken; names that came back after a cut are not asked again.
      Check(!folder.empty() && folder.size() <= 1 + lanHttp::kMaxNumberedName);
      for (const auto& [looked, entry] : folder) Check(entry.has_value());
      break;
  }
  return 0;
}
