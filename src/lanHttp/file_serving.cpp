// HEAD and POST "/share/requestFile": a peer or a phone asks for one of this host's shared
// files. HEAD tells the size and modification time; POST sends the bytes, whole or from an
// offset, from the file straight to the socket (sendfile), so a file of any size costs no
// buffer at all.
#include "lanHttp/file_serving.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "common/integer.h"
#include "common/mod_time.h"
#include "common/records_json.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/signing.h"
#include "platform/clock.h"
#include "platform/share_disk.h"
#include "platform/unique_fd.h"
#include "protocol/protocol.h"

namespace lanHttp {

namespace {

// Where the HEAD content type comes from, and what it is where the system has no table.
constexpr const char* kMimeTable = "/etc/mime.types";
constexpr std::string_view kFallbackExeType = "application/x-msdownload";
constexpr std::string_view kOctetStream = "application/octet-stream";

// "Last-Modified" carries the same text the downloading peer compares with its local copy.
std::string LastModifiedText(int64_t seconds, int64_t nanoseconds) {
  return common::FormatLocalModTime({seconds, static_cast<int32_t>(nanoseconds)});
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

bool SameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 8187 attr-char: what an ext-value carries as it is; everything else is %XX.
bool IsAttrChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  constexpr std::string_view kMarks = "!#$&+-.^_`|~";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ContentDisposition(std::string_view title) {
  std::string plain;
  plain.reserve(title.size());
  bool plainIsExact = true;
  for (const char c : title) {
    if (c == '\r' || c == '\n' || c == '\0') continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') plainIsExact = false;
    plain += c;
  }
  std::string value = "attachment; ";
  if (!plainIsExact || plain.size() != title.size()) {
    constexpr char kHex[] = "0123456789ABCDEF";
    value += "filename*=UTF-8''";
    for (const char c : plain) {
      const auto byte = static_cast<unsigned char>(c);
      if (IsAttrChar(byte)) {
        value += c;
      } else {
        value += '%';
        value += kHex[byte >> 4];
        value += kHex[byte & 0xf];
      }
    }
    value += "; ";
  }
  value += "filename=\"" + plain + "\"";
  return value;
}

base::Result<ByteRange> ParseRange(std::string_view header, int64_t size) {
  const ByteRange whole{0, size, false};
  const std::vector<std::string_view> unit = Split(header, '=');
  if (header.empty() || unit.size() != 2 || unit[0] != "bytes") return ByteRange{0, size, true};
  const std::vector<std::string_view> bounds = Split(unit[1], '-');
  if (bounds.size() != 2) return whole;

  const std::optional<int64_t> start = common::ParseInteger<int64_t>(bounds[0]);
  if (!start || *start < 0 || *start > size) return base::Error(std::string(kInvalidRange));
  int64_t end = size;
  if (!bounds[1].empty()) {
    const std::optional<int64_t> last = common::ParseInteger<int64_t>(bounds[1]);
    if (!last || *last < *start || *last > size) return base::Error(std::string(kInvalidRange));
    end = *last;
  }
  return ByteRange{*start, end, false};
}

std::optional<int64_t> ShareIdFromQuery(std::string_view text) {
  std::optional<int64_t> id = ParseClientTime(text);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

base::Result<int64_t> ShareIdFromBody(std::string_view body) {
  base::Result<nlohmann::ordered_json> parsed = common::ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::ordered_json& j = parsed.value();
  if (j.is_null()) return int64_t{0};
  if (!j.is_object()) return base::Error("json: the body is not an object");

  // As the record readers do: an exact key wins, otherwise the last case-folded match.
  constexpr std::string_view kKey = protocol::kParamShareId;
  const nlohmann::ordered_json* value = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == kKey) {
      value = &it.value();
      break;
    }
    if (SameFolded(it.key(), kKey)) value = &it.value();
  }
  if (!value || value->is_null()) return int64_t{0};
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::Error("json: shareId out of range for int64");
    return value->get<int64_t>();
  }
  return base::Error("json: shareId is not an integer");
}

std::string MimeTypeFromTable(std::string_view table, std::string_view ext) {
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, candidate;
    if (!(fields >> type)) continue;
    while (fields >> candidate)
      if (SameFolded(candidate, ext)) return type;
  }
  return {};
}

const std::string& HeadContentType() {
  static const std::string type = [] {
    std::ifstream file(kMimeTable);
    if (!file) return std::string(kFallbackExeType);
    const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return MimeTypeFromTable(table, "exe");
  }();
  return type;
}

namespace {

// The cross-origin headers of an allowed caller, with kHeaderFileLink readable too.
HeaderList FileLinkCorsHeaders(const CallerOrigin& caller) {
  HeaderList headers = CorsHeaders(caller);
  for (auto& [name, value] : headers)
    if (name == "Access-Control-Expose-Headers") value += "," + std::string(kHeaderFileLink);
  return headers;
}

}  // namespace

void LanHttp::InstallFileRoutes(http::Server& server) {
  const std::string path(protocol::kPathRequestFile);

  // The common steps of both requests: the share among this host's own, not expired, its
  // file still there. Replies (with Status) and returns nullopt when the request ends here.
  struct Found {
    common::Share share;
    platform::FileStatus file;
  };
  auto locate = [this](int64_t shareId, const http::Request& request,
                       http::Response& response) -> std::optional<Found> {
    const std::string ownIp = state_.HostIp();
    base::Result<common::Share> share = state_.hostRegistry.Get(shareId, ownIp);
    if (!share.ok() || share.value().ShareId == 0) {
      handle_.Status(request, response, 404);
      return std::nullopt;
    }
    const int64_t expire = share.value().ExpireTime;
    if (expire > 0 && expire < platform::UnixNow()) {
      handle_.Status(request, response, 410);
      return std::nullopt;
    }
    base::Result<platform::FileStatus> file = disk_.Stat(share.value().LocalPath);
    if (!file.ok() || file.value().folder) {
      // The file went away (or became a folder) since it was shared: drop the share so that
      // later listings stop offering it. A second request for it finds nothing to drop.
      state_.hostRegistry.Del(shareId, ownIp);
      options_.store->DeleteShares({shareId});
      handle_.Status(request, response, 404);
      return std::nullopt;
    }
    return Found{std::move(share).value(), file.value()};
  };

  // The reply carrying `range` of the share's file. The size and time are those of what is
  // actually open, should the path have changed since `locate` looked.
  auto sendFile = [this](const Found& found, std::string_view rangeHeader,
                         const http::Request& request, http::Response& response) {
    base::Result<platform::OpenedFile> opened = disk_.Open(found.share.LocalPath);
    if (!opened.ok() || opened.value().status.folder) return handle_.Status(request, response, 404);
    platform::UniqueFd file = std::move(opened.value().fd);
    const platform::FileStatus* info = &opened.value().status;

    const base::Result<ByteRange> range = ParseRange(rangeHeader, info->size);
    if (!range.ok()) return handle_.AbortWithError(request, response, range.error());
    const int64_t length = range.value().length();
    if (length > 0) {
      if (auto error = disk_.Probe(file.get(), range.value().start))
        return handle_.AbortWithError(request, response, error);
    }

    handle_.Status(request, response, 200);  // the cross-origin headers
    response.AddHeader("Accept-Ranges", "bytes");
    response.AddHeader(std::string(protocol::kHeaderLastModified),
                       LastModifiedText(info->mtimeSeconds, info->mtimeNanos));
    // The server core turns this into "close" when the connection ends after the reply.
    response.AddHeader("Connection", "keep-alive");
    response.AddHeader("Content-Type", std::string(kOctetStream));
    if (range.value().attachment)
      response.AddHeader("Content-Disposition", ContentDisposition(found.share.Title));
    response.AddHeader("Content-Length", std::to_string(length));
    // Sent straight from the file to the socket (sendfile), never through a buffer here.
    response.file = std::move(file);
    response.fileOffset = range.value().start;
    response.fileLength = length;
  };

  server.Route(
      "HEAD", path, [this, locate](const http::Request& request, http::Response& response) {
        const std::optional<std::string> text = request.Param(std::string(protocol::kParamShareId));
        const std::optional<int64_t> shareId = text ? ShareIdFromQuery(*text) : std::nullopt;
        if (!shareId) return handle_.Status(request, response, 400);
        const std::optional<Found> found = locate(*shareId, request, response);
        if (!found) return;

        // Peers get no cross-origin headers on this reply and the fields in this order. The
        // phone page of a known host gets the cross-origin headers as well, with the field
        // that tells it this host also serves the file as a link (kHeaderFileLink).
        response.status = 200;
        response.AddHeader(std::string(protocol::kHeaderLastModified),
                           LastModifiedText(found->file.mtimeSeconds, found->file.mtimeNanos));
        response.AddHeader("Accept-Ranges", "bytes");
        response.AddHeader("Connection", "keep-alive");
        response.AddHeader("Content-Type", HeadContentType());
        response.AddHeader("Content-Length", std::to_string(found->file.size));
        const CallerOrigin caller = handle_.Caller(request);
        if (caller.kind == CallerOrigin::Kind::kAllowed) {
          for (auto& [name, value] : FileLinkCorsHeaders(caller))
            response.AddHeader(name, std::move(value));
          response.AddHeader(std::string(kHeaderFileLink), "1");
        }
      });

  server.Route("POST", path,
               [this, locate, sendFile](const http::Request& request, http::Response& response) {
                 const base::Result<int64_t> shareId = ShareIdFromBody(request.body);
                 if (!shareId.ok()) return handle_.Status(request, response, 400);
                 const std::optional<Found> found = locate(shareId.value(), request, response);
                 if (!found) return;
                 sendFile(*found, request.Header("Range"), request, response);
               },
               {.maxBody = kFileRequestBodyLimit});

  // The same file as a link the browser's own downloader can follow (signed in the query,
  // see FileLinkAuth): always the whole file as an attachment, whatever Range the browser
  // adds, since this route's ranges are the peers' own form. Nothing may keep the reply: its
  // link carries a signature.
  server.Route(
      "GET", path,
      [this, locate, sendFile](const http::Request& request, http::Response& response) {
        const std::optional<std::string> text = request.Param(std::string(protocol::kParamShareId));
        const std::optional<int64_t> shareId = text ? ShareIdFromQuery(*text) : std::nullopt;
        if (!shareId) return handle_.Status(request, response, 400);
        const std::optional<Found> found = locate(*shareId, request, response);
        if (!found) return;
        sendFile(*found, "", request, response);
        response.AddHeader("Cache-Control", "no-store");
      });
}

}  // namespace lanHttp
