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

namespace {

constexpr char kBoundary[] = "fuzzBoundary";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  bool complete = false;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` in pieces whose sizes cycle through `cuts`.
Outcome Read(std::string_view body, const std::vector<std::size_t>& cuts) {
  Outcome outcome;
  http::MultipartReader reader(kBoundary,
                               {[&](const http::PartHeader& header) {
                                  outcome.parts.push_back({header.name, header.filename, ""});
                                  return true;
                                },
                                [&](std::string_view data) {
                                  Check(!outcome.parts.empty());
                                  outcome.parts.back().data.append(data);
                                  return true;
                                }});
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size() && !outcome.failed; ++i) {
    const std::size_t piece = cuts.empty() ? body.size() : cuts[i % cuts.size()];
    outcome.failed = static_cast<bool>(reader.Feed(body.substr(at, piece)));
    at += piece;
  }
  outcome.complete = reader.complete();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the piece sizes (1 to 64), the rest is the body.
  if (size < 3) return 0;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < 3; ++i) cuts.push_back(data[i] % 64 + 1);
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Outcome whole = Read(body, {});
  const Outcome cut = Read(body, cuts);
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
