// The streaming multipart/form-data reader: what parts come out of a body, however the body
// is cut into pieces on the way in.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include "multipart_parts.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// The one boundary used by Body, by Read and by the reader built in BoundarySplitAtEveryByte, so
// the bodies built here and the reader parsing them always agree on it.
constexpr char kBoundary[] = "----velmoBoundary7MA4";

using multipart_parts::CollectInto;
using multipart_parts::Outcome;
using multipart_parts::Part;

// Feeds `body` in pieces of `piece` bytes (0: all at once).
Outcome Read(std::string_view body, std::size_t piece = 0) {
  // With no piece size the whole body goes to the reader in one call; otherwise the size is passed
  // on, in braces, as the third argument.
  if (piece == 0) return multipart_parts::Read(body, kBoundary);
  return multipart_parts::Read(body, kBoundary, {piece});
}

// Each formatted part gets a delimiter line "--" plus the boundary plus CRLF before it and a CRLF
// after it, and the final delimiter is followed by `closing`. With the default, the body ends
// "--<boundary>--\r\n"; other closing text can put an epilogue after it.
std::string Body(const std::vector<std::string>& parts, std::string_view closing = "--\r\n") {
  std::string body;
  for (const auto& part : parts) body += "--" + std::string(kBoundary) + "\r\n" + part + "\r\n";
  return body + "--" + std::string(kBoundary) + std::string(closing);
}

// The caller's disposition parameters follow "form-data; ", then a fixed octet-stream type, the
// blank line and the raw content, with no trailing CRLF because Body adds it.
std::string FilePart(std::string_view disposition, std::string_view content) {
  return "Content-Disposition: form-data; " + std::string(disposition) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content);
}

// A part with only a quoted name, so its expected Part has std::nullopt as its filename.
std::string Field(std::string_view name, std::string_view value) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value);
}

TEST(MultipartReader, PartsComeOutWhole) {
  // CRLF, "--", the first 10 bytes of the boundary and then 'X'. A delimiter match starts here,
  // fails at the 'X', and every byte must then come back as content.
  const std::string near = "\r\n--" + std::string(kBoundary).substr(0, 10) + "X\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::vector<Part> parts;
  };
  // Each expected Part is name, filename (nullopt for a plain field) and content, listed in body
  // order; a part with no header fields has an empty name.
  const std::vector<Case> cases{
      {"fields before and after the file",
       Body({Field("before", "1"), FilePart(R"(name="file"; filename="a.txt")", "hello"),
             Field("lastModified", "1700000000123")}),
       {{"before", std::nullopt, "1"},
        {"file", "a.txt", "hello"},
        {"lastModified", std::nullopt, "1700000000123"}}},
      {"quoted name with an escaped quote and a semicolon",
       Body({FilePart(R"(name="file"; filename="say \"hi\"; now.txt")", "x")}),
       {{"file", "say \"hi\"; now.txt", "x"}}},
      {"backslashes of a Windows path stay",
       Body({FilePart(R"(name="file"; filename="C:\fakepath\a b.txt")", "w")}),
       {{"file", "C:\\fakepath\\a b.txt", "w"}}},
      {"RFC 5987 name wins over the plain one",
       Body({FilePart(
           R"(name="file"; filename="plain.txt"; filename*=UTF-8''%E7%85%A7%E7%89%87.jpg)",
           "jpg")}),
       {{"file", "照片.jpg", "jpg"}}},
      {"an unusable RFC 5987 name leaves the plain one",
       Body({FilePart(R"(name="file"; filename="plain.txt"; filename*=latin1''x.txt)", "p")}),
       {{"file", "plain.txt", "p"}}},
      {"content that nearly holds the boundary",
       Body({FilePart(R"(name="file"; filename="b")", near)}),
       {{"file", "b", near}}},
      {"a boundary without the line break before it is content",
       Body({FilePart(R"(name="file"; filename="c")", "x--" + std::string(kBoundary) + "y")}),
       {{"file", "c", "x--" + std::string(kBoundary) + "y"}}},
      {"empty content", Body({FilePart(R"(name="file"; filename="e")", "")}), {{"file", "e", ""}}},
      {"preamble and epilogue are ignored",
       "preamble text\r\n" + Body({Field("a", "1")}, "--\r\nepilogue --" + std::string(kBoundary)),
       {{"a", std::nullopt, "1"}}},
      {"padding after a boundary",
       "--" + std::string(kBoundary) + " \t\r\n" + Field("a", "1") + "\r\n--" + kBoundary + "--",
       {{"a", std::nullopt, "1"}}},
      {"a part without header fields",
       "--" + std::string(kBoundary) + "\r\n\r\nraw\r\n--" + kBoundary + "--",
       {{"", std::nullopt, "raw"}}},
      {"binary content with CR, LF and NUL",
       Body({FilePart(R"(name="file"; filename="bin")", std::string("\r\r\n\0\n--", 8))}),
       {{"file", "bin", std::string("\r\r\n\0\n--", 8)}}},
  };
  // Each case is read whole first, then in fixed-size pieces. Every read must end complete and
  // unfailed, with the same parts.
  for (const auto& c : cases) {
    const Outcome whole = Read(c.body);
    EXPECT_FALSE(whole.failed) << c.what;
    EXPECT_TRUE(whole.complete) << c.what;
    EXPECT_EQ(whole.parts, c.parts) << c.what;
    // Every way of cutting the body in two, and one byte at a time, gives the same parts.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
      const Outcome cut = Read(c.body, piece);
      EXPECT_TRUE(cut.complete && !cut.failed) << c.what << " piece " << piece;
      EXPECT_EQ(cut.parts, c.parts) << c.what << " piece " << piece;
    }
  }
}

// The whole-body read is the expected result. Cutting at every offset from 1 to size-1 splits each
// delimiter, header line and CRLF once across two Feed calls.
TEST(MultipartReader, BoundarySplitAtEveryByte) {
  const std::string body = Body(
      {FilePart(R"(name="file"; filename="s.bin")", "0123456789"), Field("lastModified", "5")});
  const Outcome expected = Read(body);
  ASSERT_TRUE(expected.complete);
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    Outcome outcome;
    // A fresh reader and outcome for each cut, so parts from an earlier cut cannot carry over.
    http::MultipartReader reader(kBoundary, CollectInto(outcome));
    // Feed returns true on failure (see RefusingAPartStopsReading), so both halves must be
    // accepted.
    ASSERT_FALSE(reader.Feed(std::string_view(body).substr(0, cut))) << cut;
    ASSERT_FALSE(reader.Feed(std::string_view(body).substr(cut))) << cut;
    EXPECT_TRUE(reader.complete()) << cut;
    EXPECT_EQ(outcome.parts, expected.parts) << cut;
  }
}

TEST(MultipartReader, MalformedBodiesAreRefusedOrIncomplete) {
  struct Case {
    const char* what;
    std::string body;
    bool failed;  // otherwise merely incomplete
  };
  const std::vector<Case> cases{
      {"no closing boundary", "--" + std::string(kBoundary) + "\r\n" + Field("a", "1"), false},
      {"text after a boundary", "--" + std::string(kBoundary) + "junk\r\n" + Field("a", "1"), true},
      {"bare LF line ends",
       "--" + std::string(kBoundary) + "\nContent-Disposition: form-data; name=\"a\"\n\n1\n--" +
           kBoundary + "--\n",
       true},
      {"part header beyond the limit",
       "--" + std::string(kBoundary) + "\r\nX-Long: " + std::string(http::kMaxPartHeaderBytes, 'x'),
       true},
      {"no boundary at all", "just some bytes", false},
      {"empty body", "", false},
  };
  // No case may end complete. Only the failed flag separates a refused body from one that has
  // merely stopped early; the over-long part header has no CRLF, so the limit is passed before its
  // line ends.
  for (const auto& c : cases) {
    const Outcome outcome = Read(c.body);
    EXPECT_FALSE(outcome.complete) << c.what;
    EXPECT_EQ(outcome.failed, c.failed) << c.what;
  }
}

TEST(MultipartReader, RefusingAPartStopsReading) {
  // The first callback refuses every part header; the second is value-initialised, since no
  // content should reach it.
  http::MultipartReader reader(kBoundary, {[](const http::PartHeader&) { return false; }, {}});
  // The refusal shows as true on the first Feed.
  EXPECT_TRUE(reader.Feed(Body({Field("a", "1")})));
  EXPECT_TRUE(reader.Feed("more"));  // stays failed
  EXPECT_FALSE(reader.complete());
}

TEST(MultipartReader, BoundaryOfAContentType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=xyz", "xyz"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  // The type and parameter names match case-insensitively, and quotes are stripped. A missing or
  // empty boundary, one of 71 bytes, and any other media type all give nullopt.
  for (const auto& [type, boundary] : cases) EXPECT_EQ(http::FormBoundary(type), boundary) << type;
}

}  // namespace
