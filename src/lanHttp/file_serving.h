// The rules of "/share/requestFile" that need no socket: the byte range of a reply, the share
// id of a request, the modification-time text and the HEAD reply's content type. The route
// handlers themselves live in file_serving.cpp (LanHttp::InstallFileRoutes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lanHttp {

// A field of the HEAD reply to the phone page of a known host: this host also serves the file
// as a GET link signed in its query, which the page hands to the browser's own downloader.
// Hosts without it (older or foreign ones) are asked the usual way, by POST.
inline constexpr std::string_view kHeaderFileLink = "Velmo-File-Link";

// The error a bad "Range" header ends the request with (500, empty body, in the request log).
inline constexpr std::string_view kInvalidRange = "invalid range";

// The bytes one POST reply carries: [start, end), the end EXCLUSIVE, so "bytes=0-99" is 99
// bytes. A whole-file reply is start 0 and end = size.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
  // Only a reply to a request without a usable "bytes=" header names the file
  // ("Content-Disposition"); a malformed range part still sends the whole file, unnamed.
  bool attachment = false;

  int64_t length() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

// The range a "Range" header value asks for from a file of `size` bytes:
// - empty, not split by "=" into exactly two parts, or a first part other than "bytes": the
//   whole file, as an attachment;
// - a second part not split by "-" into exactly two parts: the whole file;
// - otherwise start = the first part and end = the second part (or size when it is empty),
//   each a base-10 signed 64-bit integer; a start that is not one, negative or past size, or
//   an end that is not one, before start or past size is kInvalidRange.
// Multiple ranges, suffix ranges ("-5") and 206 replies are not part of this protocol.
base::Result<ByteRange> ParseRange(std::string_view header, int64_t size);

// The share id of a HEAD request's "shareId" query value: a decimal integer, optionally signed,
// whose fraction after a "." is ignored. Unconvertible text and 0 are nullopt (a 400 reply).
std::optional<int64_t> ShareIdFromQuery(std::string_view text);

// The share id of a POST body {"shareId": <int64>}, whatever the content type. The key matches
// without regard to letter case (an exact "shareId" wins), other members are ignored, a missing
// or null member or a null body is id 0 (found nowhere: a 404). Text that is not JSON, a body
// that is not an object, or a member that is not an integer in range is an error (a 400 reply).
base::Result<int64_t> ShareIdFromBody(std::string_view body);

// The MIME type a mime.types table (lines "type ext ext ...", "#" comments) gives for the
// extension `ext` (without the dot, matched without regard to case); empty when none does.
std::string MimeTypeFromTable(std::string_view table, std::string_view ext);

// The HEAD reply's "Content-Type": the system table's type for ".exe", the same for every
// share whatever its own extension. Read from /etc/mime.types once; empty when the table has
// no entry; the common Windows type when the system has no table at all.
const std::string& HeadContentType();

// The "Content-Disposition" value of a whole-file reply for a share titled `title`. The plain
// `filename="…"` form comes last and carries the title as it is, less CR, LF and NUL (a title
// from a peer's file system must not end the header or start another): the phone page finds
// the name by splitting at "filename=". A title with bytes outside printable ASCII, or with a
// quote or backslash, is also given before it as RFC 8187 `filename*=UTF-8''…`, which
// standard clients prefer.
std::string ContentDisposition(std::string_view title);

}  // namespace lanHttp
