/*
 * Serialises a task's live state as the event payload.
 */
#include "lanHttp/download/task.h"

#include "common/records_json.h"

namespace lanHttp::download {

void to_json(nlohmann::ordered_json& j, const TaskProgress& v) {
  j = nlohmann::ordered_json::object();
  j["downLoadHistory"] = v.DownLoadHistory;
  // No error becomes JSON null, not an empty string.
  j["err"] = v.Err ? nlohmann::ordered_json(v.Err.text()) : nlohmann::ordered_json();
  j["signal"] = v.Signal;
  j["speed"] = v.Speed;
  j["secondsLeft"] = v.SecondsLeft;
  // Copied from the record, so readers need not look inside downLoadHistory.
  j["reason"] = v.DownLoadHistory.Reason;
}

}  // namespace lanHttp::download
