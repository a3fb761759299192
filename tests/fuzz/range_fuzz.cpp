// A download request's "Range" header, its "shareId" query value and its JSON body come from
// any peer on the LAN. Whatever the bytes: no crash, no exception, a range that always lies
// inside the file (0 <= start <= end <= size), a whole-file reply for every attachment, a range
// that reads back the same from its own "bytes=start-end" form, and never share id 0.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lanHttp/file_serving.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The file sizes that matter at the edges: empty, small, past 32 bits, the largest.
constexpr int64_t kSizes[] = {0, 1, 1000, int64_t{1} << 32, std::numeric_limits<int64_t>::max()};

int64_t FileSize(uint8_t control) {
  if (control & 1) return control >> 1;  // 0 to 127: near every small bound
  return kSizes[(control >> 1) % std::size(kSizes)];
}

void CheckRange(std::string_view header, int64_t size) {
  const base::Result<lanHttp::ByteRange> parsed = lanHttp::ParseRange(header, size);
  if (!parsed.ok()) return;  // a 500 for the request; nothing was read
  const lanHttp::ByteRange& range = parsed.value();
  Check(0 <= range.start && range.start <= range.end && range.end <= size);
  Check(range.length() == range.end - range.start);
  if (range.attachment) Check(range.start == 0 && range.end == size);
  if (!range.attachment) {
    const std::string canonical =
        "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end);
    const base::Result<lanHttp::ByteRange> again = lanHttp::ParseRange(canonical, size);
    Check(again.ok() && again.value() == range);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the file size, the rest is the header value (and the other inputs).
  if (size < 1) return 0;
  const int64_t fileSize = FileSize(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckRange(text, fileSize);
  // The same value behind the unit, as most real headers are.
  CheckRange("bytes=" + std::string(text), fileSize);

  if (const std::optional<int64_t> id = lanHttp::ShareIdFromQuery(text)) Check(*id != 0);
  (void)lanHttp::ShareIdFromBody(text);
  return 0;
}
