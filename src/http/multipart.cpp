/*
 * Reads multipart/form-data bodies incrementally. FormBoundary takes the boundary from the
 * Content-Type value, and a MultipartReader is then fed the body in pieces. Feed hands each piece,
 * directly or appended to buffer_, to Step. Step is a state machine that moves from preamble to
 * after-delimiter, then to headers and content, and back to after-delimiter for each part until
 * the epilogue. It calls Events.begin with ParsePartHeaders' result and Events.data with content
 * slices, and returns how many bytes it used so that Feed keeps only the rest. Any error moves the
 * reader to kFailed for good.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "http/message.h"

namespace http {

namespace {

// Whitespace a sender may put after a boundary before its line ends (RFC 2046 "transport
// padding"); more than this is not padding.
constexpr std::size_t kMaxPadding = 256;

// Strips only spaces and tabs; CR and LF are left in place.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The separators of RFC 2045 tokens.
bool IsSeparator(char c) {
  // Consulted only for backslashes inside a quoted value; tokens are not otherwise checked against
  // it.
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

// "value; key=value; key="quoted \" value"" -> the leading value and the parameters.
std::string_view SplitParameters(std::string_view text, Parameters& parameters) {
  // The leading value is everything before the first ';', trimmed. Parameter keys are kept as sent
  // (trimmed, not lower-cased) and in order, duplicates included, so FindParameter's first match
  // decides.
  const std::size_t semicolon = text.find(';');
  const std::string_view leading = Trim(text.substr(0, semicolon));
  std::size_t at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  while (at < text.size()) {
    const std::size_t keyEnd = text.find_first_of("=;", at);
    const std::string_view key =
        Trim(text.substr(at, (keyEnd == std::string_view::npos ? text.size() : keyEnd) - at));
    // A key with no '=', as in "a; flag; b=1", is dropped, and scanning resumes after its ';'.
    if (keyEnd == std::string_view::npos || text[keyEnd] == ';') {
      at = keyEnd == std::string_view::npos ? text.size() : keyEnd + 1;
      continue;
    }
    at = keyEnd + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::string value;
    // A quoted value runs to the closing quote, or to the end if there is none; text between the
    // closing quote and the next ';' is ignored. Example: "a \"b\".txt" gives a "b".txt because
    // '"' is a separator.
    if (at < text.size() && text[at] == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        // A backslash escapes only a separator character, as browsers and other readers
        // take it: Windows paths (C:\fakepath\a.txt) keep their backslashes.
        if (text[at] == '\\' && at + 1 < text.size() && IsSeparator(text[at + 1])) ++at;
        value.push_back(text[at]);
      }
      const std::size_t next = text.find(';', at);
      at = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      // An unquoted value runs up to the next ';' and is trimmed, with no unescaping.
      const std::size_t end = text.find(';', at);
      value =
          std::string(Trim(text.substr(at, end == std::string_view::npos ? text.npos : end - at)));
      at = end == std::string_view::npos ? text.size() : end + 1;
    }
    parameters.emplace_back(std::string(key), std::move(value));
  }
  return leading;
}

// Matches case-blind and returns the first match; the pointer aims into `parameters` and is good
// only as long as that vector is.
const std::string* FindParameter(const Parameters& parameters, std::string_view key) {
  for (const auto& [name, value] : parameters)
    if (SameName(name, key)) return &value;
  return nullptr;
}

// "UTF-8'lang'percent%20text" (RFC 5987); nullopt for another charset or a bad escape.
std::optional<std::string> DecodeExtendedValue(std::string_view text) {
  // Only the charset is checked; the language between the two quotes is ignored.
  // "UTF-8''a%20b.txt" gives "a b.txt", and DecodePath keeps '+' as it is.
  const std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos || !SameName(text.substr(0, first), "UTF-8"))
    return std::nullopt;
  return DecodePath(text.substr(second + 1));
}

// Where a tail of `text` that may begin `delimiter` starts (text.size() when none does).
std::size_t PartialDelimiterAt(std::string_view text, std::string_view delimiter) {
  // Starting at size minus delimiter size plus one leaves whole delimiters to find. The scan takes
  // the earliest matching start, so the longest candidate is held back. Example: delimiter
  // "\r\n--xyz" (7 bytes), text "abc\r\n-" (6): from is 0, and at 3 the tail "\r\n-" matches the
  // delimiter's start, so 3 is returned.
  const std::size_t from = text.size() > delimiter.size() ? text.size() - delimiter.size() + 1 : 0;
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] != delimiter[0]) continue;
    const std::size_t length = text.size() - at;
    if (std::memcmp(text.data() + at, delimiter.data(), length) == 0) return at;
  }
  return text.size();
}

}  // namespace

// The media type must be multipart/form-data in any letter case. The boundary, already unquoted by
// SplitParameters, is refused when it is empty, longer than 70 bytes, ends in a space, or holds CR
// or LF. Only a quoted boundary can end in a space, since unquoted values are trimmed.
std::optional<std::string> FormBoundary(std::string_view contentType) {
  Parameters parameters;
  if (!SameName(SplitParameters(contentType, parameters), "multipart/form-data"))
    return std::nullopt;
  const std::string* boundary = FindParameter(parameters, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundaryBytes ||
      boundary->back() == ' ')
    return std::nullopt;
  for (const char c : *boundary)
    if (c == '\r' || c == '\n') return std::nullopt;
  return *boundary;
}

// Splits the block on CRLF; a last line without CRLF still counts, and lines without ':' are
// skipped. A later Content-Type replaces an earlier one. Only Content-Disposition's parameters are
// used; its leading type is not checked.
PartHeader ParsePartHeaders(std::string_view block) {
  PartHeader header;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (SameName(name, "Content-Type")) {
      header.contentType = std::string(Trim(value));
    } else if (SameName(name, "Content-Disposition")) {
      Parameters parameters;
      SplitParameters(value, parameters);
      if (const std::string* field = FindParameter(parameters, "name")) header.name = *field;
      // When "filename*" is absent or fails to decode, filename stays empty and the plain
      // "filename" below is tried.
      if (const std::string* extended = FindParameter(parameters, "filename*"))
        header.filename = DecodeExtendedValue(*extended);
      if (!header.filename) {
        if (const std::string* plain = FindParameter(parameters, "filename"))
          header.filename = *plain;
      }
    }
  }
  return header;
}

// Because buffer_ starts non-empty, the first Feed always takes the appending path, and a body
// that opens with "--boundary" matches delimiter_ at offset 0.
MultipartReader::MultipartReader(std::string boundary, Events events)
    : delimiter_("\r\n--" + std::move(boundary)), events_(std::move(events)) {
  // The first boundary may open the body without a line break before it.
  buffer_ = "\r\n";
}

// Clearing buffer_ drops what was held; from here on, Feed refuses at once.
base::Error MultipartReader::Fail(std::string text) {
  state_ = State::kFailed;
  buffer_.clear();
  return base::Error(std::move(text));
}

// Step uses up a prefix of its input, and Feed keeps the rest: an unfinished header block, padding
// after a boundary, or a tail that may begin a delimiter. After the closing boundary, further
// bytes are accepted and dropped.
base::Error MultipartReader::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return base::Error("multipart: reading already failed");
  if (state_ == State::kEpilogue) return {};
  base::Result<std::size_t> consumed = std::size_t{0};
  if (buffer_.empty()) {
    // The usual case inside a large part: scan the piece where it lies, keep only its tail.
    consumed = Step(bytes);
    if (!consumed.ok()) return consumed.error();
    // Only the unused tail is copied, so content passed to `data` costs no copy. The views given
    // to `begin` and `data` point into `bytes` here and into buffer_ below, so they are good only
    // during the callback.
    if (state_ != State::kFailed) buffer_.assign(bytes.substr(consumed.value()));
    return {};
  }
  buffer_.append(bytes);
  consumed = Step(buffer_);
  if (!consumed.ok()) return consumed.error();
  if (state_ != State::kFailed) buffer_.erase(0, consumed.value());
  return {};
}

// Each state either uses input and goes round the loop again, or returns `at`, the count used so
// far, to wait for more bytes.
base::Result<std::size_t> MultipartReader::Step(std::string_view input) {
  std::size_t at = 0;
  for (;;) {
    const std::string_view rest = input.substr(at);
    switch (state_) {
      case State::kPreamble: {
        const std::size_t found = rest.find(delimiter_);
        // Preamble bytes are dropped without any event; only a possible start of a delimiter is
        // held back.
        if (found == std::string_view::npos) return at + PartialDelimiterAt(rest, delimiter_);
        at += found + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" apart from the start of a line end.
        if (rest.size() < 2) return at;
        if (rest.substr(0, 2) == "--") {
          state_ = State::kEpilogue;
          // Everything after the closing boundary is epilogue and counts as used without being
          // read.
          return input.size();
        }
        const std::size_t lineEnd = rest.find("\r\n");
        // Without the line end yet, a final CR may be its first half.
        const std::size_t padding = lineEnd != std::string_view::npos
                                        ? lineEnd
                                        : rest.size() - (rest.back() == '\r' ? 1 : 0);
        // Any byte other than a space or tab after a boundary fails at once, even before the line
        // end arrives: with boundary "xyz", content holding "\r\nxyz" after "--" followed by "abc"
        // is rejected.
        for (std::size_t i = 0; i < padding; ++i)
          if (rest[i] != ' ' && rest[i] != '\t') return Fail("multipart: text after a boundary");
        // This is also checked while the CRLF is still missing, so whitespace alone cannot grow
        // buffer_ without limit.
        if (padding > kMaxPadding) return Fail("multipart: text after a boundary");
        if (lineEnd == std::string_view::npos) return at;
        at += lineEnd + 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        std::size_t blockEnd = 0;
        std::size_t skip = 0;
        // A part with no header fields starts with the blank line itself; blockEnd stays 0, so
        // `begin` sees a PartHeader with an empty name, no filename and an empty type.
        if (rest.substr(0, 2) == "\r\n") {
          skip = 2;  // a part without header fields
        } else {
          blockEnd = rest.find("\r\n\r\n");
          if (blockEnd == std::string_view::npos) {
            // Up to three bytes of the blank line may already be here.
            if (rest.size() > kMaxPartHeaderBytes + 3)
              return Fail("multipart: part header too long");
            return at;
          }
          // The count excludes the blank line, so a block of exactly kMaxPartHeaderBytes is
          // accepted.
          if (blockEnd > kMaxPartHeaderBytes) return Fail("multipart: part header too long");
          skip = blockEnd + 4;
        }
        const PartHeader header = ParsePartHeaders(rest.substr(0, blockEnd));
        at += skip;
        state_ = State::kContent;
        // state_ moves to kContent before `begin` runs; a false answer fails the reader, and Feed
        // returns that error.
        if (events_.begin && !events_.begin(header)) return Fail("multipart: part refused");
        break;
      }
      case State::kContent: {
        // The CRLF before a boundary belongs to the delimiter and never reaches `data`. With
        // boundary "xyz", the rest "hello" followed by "\r\n--x" has no delimiter, so
        // PartialDelimiterAt gives 5. `data` sees "hello", and the 5-byte tail waits for the next
        // Feed.
        const std::size_t found = rest.find(delimiter_);
        const std::size_t end =
            found == std::string_view::npos ? PartialDelimiterAt(rest, delimiter_) : found;
        // `data` never gets an empty slice; one part may arrive in many slices, cut wherever
        // Feed's pieces fall.
        if (end > 0 && events_.data && !events_.data(rest.substr(0, end)))
          return Fail("multipart: part refused");
        if (found == std::string_view::npos) return at + end;
        at += found + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      // Feed returns before calling Step once the reader is complete; here all input counts as
      // used.
      case State::kEpilogue:
        return input.size();
      case State::kFailed:
        return base::Error("multipart: reading already failed");
    }
  }
}

}  // namespace http
