// The records every subsystem exchanges. Plain values, copied when passed; their JSON forms
// (records_json.h) are a contract with both web pages and with other peers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datetime.h"

namespace common {

// Status codes of DownLoadHistory::Status.
enum DownloadStatus : uint8_t {
  kStatusNone = 0,         // no download yet, or the file went missing and the row was reset
  kStatusQueued = 1,       // waiting for a download routine
  kStatusComplete = 2,     // finished (also every received upload)
  kStatusDownloading = 3,  //
  kStatusStopped = 4,      // stopped by the user or at close
  kStatusFailed = 5,       //
  kStatusExpired = 6,      // the owner refused the share as expired
  kStatusRemoved = 7,      // the owner no longer had the share
};

// Why a download stopped short of its file: the stable names a history row and a task event
// carry in "reason" (empty: no reason known, or the download did not stop). The pages and the
// command line put them into their own words; the names never change once given.
inline constexpr const char* kReasonHostGone = "hostGone";        // host went away / unreachable
inline constexpr const char* kReasonFileChanged = "fileChanged";  // changed or removed on the host
inline constexpr const char* kReasonDiskFull = "diskFull";        // no space left for the file
inline constexpr const char* kReasonNoPermission = "noPermission";  // the target may not be written
inline constexpr const char* kReasonStopped = "stopped";  // the user (or closing) stopped it

// One file offered by a host. Identified by the owner's address together with ShareId.
struct Share {
  int64_t ShareId = 0;
  std::string Title;       // last path element with extension
  std::string LocalPath;   // full path on the owning host
  std::string Ext;         // extension with the dot, in the name's letter case; "" when none
  int64_t Size = 0;        // bytes, when the file was added
  int64_t ExpireTime = 0;  // Unix seconds; 0 (or less) = never
  float Sim = 0;           // similarity to the last search text; never serialised
  std::string Ip;          // owner's address
  DateTime CreateTime;
  DateTime UpdateTime;

  friend bool operator==(const Share&, const Share&) = default;
};

// A host as held by the registry: its shares in the order they became known.
struct HostData {
  std::string Nick;
  std::string Ip;
  std::vector<common::Share> Share;
};

// One entry of a host search.
struct HostList {
  std::string Nick;
  std::string Ip;
  int32_t ShareCount = 0;
  float Sim = 0;  // written as "Sim"
};

// One download of a remote share, or one received upload (Share.ShareId 0).
struct DownLoadHistory {
  int64_t HistoryId = 0;  // 0 while there is no stored record
  std::string Title;
  std::string LocalPath;
  std::string Ip;
  common::Share Share;
  std::string Ext;
  int64_t Size = 0;
  int64_t Finish = 0;  // bytes already written
  uint8_t Status = kStatusNone;
  DateTime CreateTime;
  DateTime UpdateTime;
  // One of the kReason names, "" for none. Kept beside the row in a table of its own; in JSON
  // only when set.
  std::string Reason;

  friend bool operator==(const DownLoadHistory&, const DownLoadHistory&) = default;
};

struct DownLoadHistoryList {
  std::vector<common::DownLoadHistory> DownLoadHistory;  // empty list written as null
  int64_t Total = 0;                                     // omitted from JSON when 0
};

// The one row of local settings.
struct Profile {
  std::string Nick;
  std::string LastShareFolder;
  int64_t QrTime = 0;
  uint16_t DownloadRoutine = 0;
  std::string UpdateTime;  // RFC 3339 text
};

// Envelope of every JSON reply of the peer HTTP service.
struct JsonResultData {
  int32_t Code = 0;  // 0 success, 1 failure
  std::string Msg;
  nlohmann::ordered_json Data;  // null when there is none; ordered so nested records keep key order
  std::optional<int64_t> Total;
  // A stable name of Msg ("disk_full"), for a page that words it in another language; sent
  // right after "msg", and only when there is one.
  std::string MsgCode;
};

// The envelope with a typed payload, used to read a host synchronisation reply.
struct JsonShareList {
  int32_t Code = 0;
  std::string Msg;
  HostData Data;
  std::optional<int64_t> Total;
  std::string MsgCode;
};

// Payload of the "DelShare" event.
struct DelShare {
  std::string Ip;
  int64_t ShareId = 0;
};

// Payload of the "EditHostName" event.
struct EditHostName {
  std::string Ip;
  std::string Nick;
};

}  // namespace common
