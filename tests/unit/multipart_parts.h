// What a multipart reader gives out, gathered part by part, so that a body read in one piece
// can be compared with the same body cut into many. Used by the unit tests and the fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.h"

namespace multipart_parts {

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
  // Content arrived before any part header; the reader must never do that.
  bool orphanContent = false;
  bool operator==(const Outcome&) const = default;
};

// Events that gather every part into `outcome`, which must outlive the reader.
inline http::MultipartReader::Events CollectInto(Outcome& outcome) {
  return {[&outcome](const http::PartHeader& header) {
            outcome.parts.push_back({header.name, header.filename, ""});
            return true;
          },
          [&outcome](std::string_view data) {
            if (outcome.parts.empty()) {
              outcome.orphanContent = true;
              return false;
            }
            outcome.parts.back().data.append(data);
            return true;
          }};
}

// Feeds `body` in pieces whose sizes cycle through `pieces` (each at least 1; empty: the whole
// body at once), stopping at the first error.
inline Outcome Read(std::string_view body, std::string boundary,
                    const std::vector<std::size_t>& pieces = {}) {
  Outcome outcome;
  http::MultipartReader reader(std::move(boundary), CollectInto(outcome));
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size() && !outcome.failed; ++i) {
    const std::size_t piece = pieces.empty() ? body.size() : pieces[i % pieces.size()];
    outcome.failed = static_cast<bool>(reader.Feed(body.substr(at, piece)));
    at += piece;
  }
  outcome.complete = reader.complete();
  return outcome;
}

}  // namespace multipart_parts
