/*
 * Turns titles from the serving peer into single local path elements, and splits and joins folder
 * paths on "/". NumberedName passes its result through SafeFileName, so numbered names get the
 * same cleaning.
 */
#include "lanHttp/download/file_name.h"

namespace lanHttp::download {
namespace {

constexpr size_t kMaxNameBytes = 255;

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 control bytes and DEL are dropped; bytes from 0x80 up are kept, so UTF-8 text passes
    // through whole.
    if (byte < 0x20 || byte == 0x7F) continue;
    out.push_back(c);
  }
  // If the byte at the cut is a continuation byte, step back to its lead byte: a 3-byte character
  // at bytes 254..256 ends the name at 254.
  if (out.size() > kMaxNameBytes) {
    size_t end = kMaxNameBytes;
    while (end > 0 && IsContinuationByte(out[end])) --end;
    out.resize(end);
  }
  // Checked after cleaning, so "a/.." or "dir/" also become "download".
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

std::string DirectoryOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return "";
  // A path like "/file" keeps the root "/" rather than giving "".
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string NumberedName(std::string_view title, std::string_view ext, int i) {
  std::string_view base = title;
  // The extension is stripped only when the title ends with it: ("notes", ".txt", 2) gives
  // "notes(2).txt".
  if (!ext.empty() && base.size() >= ext.size() && base.substr(base.size() - ext.size()) == ext)
    base.remove_suffix(ext.size());
  std::string name(base);
  name += "(" + std::to_string(i) + ")";
  name += ext;
  return SafeFileName(name);
}

}  // namespace lanHttp::download
