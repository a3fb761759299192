// Upload bodies come from any phone on the LAN and reach the multipart reader in whatever
// pieces the network delivers. Whatever the bytes and however they are cut: no crash, the
// same parts (names, file names, content) as when the body arrives in one piece, the same
// verdict (complete, failed or waiting for more), and never more content than body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"
#include "multipart_parts.h"

namespace {

constexpr char kBoundary[] = "fuzzBoundary";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

using multipart_parts::Outcome;
using multipart_parts::Part;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the piece sizes (1 to 64), the rest is the body.
  if (size < 3) return 0;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < 3; ++i) cuts.push_back(data[i] % 64 + 1);
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Outcome whole = multipart_parts::Read(body, kBoundary);
  const Outcome cut = multipart_parts::Read(body, kBoundary, cuts);
  Check(!whole.orphanContent && !cut.orphanContent);
  // A part refused mid-way may have given a different share of its content before the
  // failure; a body read to its end must come out the same however it was cut.
  Check(whole.failed == cut.failed);
  if (!whole.failed) Check(whole == cut);
  std::size_t content = 0;
  for (const Part& part : whole.parts) content += part.data.size();
  Check(content <= body.size());
  Check(!(whole.complete && whole.failed));
  // Header fields parse on their own too.
  const http::PartHeader header = http::ParsePartHeaders(body.substr(0, 512));
  (void)header;
  (void)http::FormBoundary(body.substr(0, 200));
  return 0;
}
