// The download engine's records: the settings of a cycle, a queued task and a task's live
// state (also the payload of "DownLoadTaskEvent").
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/records.h"

namespace lanHttp::download {

// Settings of one cycle's routines.
struct Config {
  uint8_t Retry = 3;         // attempts of the header request and of the data transfer
  uint16_t RetryTime = 500;  // milliseconds to pause after a failed read of a reply body
  uint32_t TimeOut = 18000;  // seconds allowed for each whole HTTP exchange
  // The most bytes one step reads and writes. Pieces go to the file as they arrive, at most
  // the network client's receive buffer (1 MiB) at a time, so no routine holds a buffer of
  // this size any more; kept as one of the settings the download command hands over.
  int32_t CacheSize = 5242880;
};

// Task::Overwrite for a continue that nobody asked for (a download resumed by itself when its
// host came back): the file at the task's own path is resumed when it is a partial copy of the
// version the host serves now, or started when there is none; any other file there is left as
// it is and the task fails as changed, instead of taking a new name.
inline constexpr uint8_t kResumeOnly = 2;

// One queued download.
struct Task {
  common::DownLoadHistory DownLoadHistory;  // Status 1, LocalPath the full target path
  // 1: replace an existing file; 0: resume or keep it where possible; or kResumeOnly.
  uint8_t Overwrite = 0;
};

// The live state of one task.
struct TaskProgress {
  common::DownLoadHistory DownLoadHistory;
  base::Error Err;     // the last error; empty for none
  uint8_t Signal = 0;  // 1: StopTask asked this task to stop
  // How the transfer goes, filled in when the state is copied for an event (the live entry
  // keeps the defaults): bytes per second over the last few seconds, and whole seconds until
  // the end at that rate. 0 and -1 (unknown) unless the task is downloading.
  int64_t Speed = 0;
  int64_t SecondsLeft = -1;
};

// {"downLoadHistory": ..., "err": null or the error text, "signal": 0 or 1, "speed": bytes per
// second, "secondsLeft": seconds or -1, "reason": the record's Reason, "" for none}
void to_json(nlohmann::ordered_json& j, const TaskProgress& v);

}  // namespace lanHttp::download
