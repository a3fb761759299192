// The naming rules of upload reception, free of sockets and files: the numbered alternatives
// of an uploaded file's name and when an upload is one already received. The name itself is
// made safe by common::SafeFileName, like every name that comes from outside.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lanHttp {

// Numbered names run from (1) to this.
inline constexpr int kMaxNumberedName = 99;

// The candidate after `previous`: `previous` without its last ext.size() bytes, then "(j)",
// then `ext`. Candidates grow from one another (photo.jpg, photo(1).jpg, photo(1)(2).jpg).
// When the result would pass common::kMaxNameBytes, the part before "(j)" is cut at a character
// boundary to make room.
std::string NextNumberedName(std::string_view previous, std::string_view ext, int j);

// What the share folder holds under a name, as far as choosing a name goes.
struct ExistingFile {
  bool regular = false;  // anything else (a folder, a link) never counts as received before
  int64_t size = 0;
  int64_t mtimeMs = 0;
};
// nullopt when the name is free.
using NameLookup = std::function<std::optional<ExistingFile>(const std::string& name)>;

struct NameChoice {
  enum class Kind {
    kSave,            // store the upload under `name`, which is free
    kReceivedBefore,  // a file of the same size (and time) is there: when its bytes are the
                      // upload's, store nothing and report success; otherwise choose again
                      // with `name` among the names known to hold other bytes
    kNoFreeName,      // every numbered name is taken by other files: store nothing
  };
  Kind kind = Kind::kNoFreeName;
  std::string name;  // kSave: the free name; kReceivedBefore: the matching file
};

// Chooses where an upload of `size` bytes with modification time `mtimeMs` goes. The plain
// `name` matches when it holds a plain file of the same size and millisecond time; a numbered
// name matches on size alone. A name in `otherBytes` (its file was compared with the upload
// and differs) never matches: the next numbered name is tried. Callers hold the upload lock
// across this and the creation of the chosen file.
NameChoice ChooseUploadName(const std::string& name, const std::string& ext, int64_t size,
                            int64_t mtimeMs, const NameLookup& lookup,
                            const std::set<std::string>& otherBytes = {});

// Bytes of multipart framing (boundaries, part headers, the small form fields) that a body
// may carry beyond its file. A body whose declared length exceeds the free space by more than
// this cannot hold a file that fits, so it is refused before it is read.
inline constexpr int64_t kFramingAllowance = 64 * 1024;
bool DeclaredBodyCannotFit(std::optional<uint64_t> contentLength, int64_t freeBytes);

}  // namespace lanHttp
