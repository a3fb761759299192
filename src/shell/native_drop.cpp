/*
 * Shares dropped paths: each folder through its own "AddShareFolder" call, the plain files
 * together through one "AddSharePaths" call, then emits one event with the tally. The take lambda
 * adds up the sizes of array results and keeps only the first failure, while later commands still
 * run.
 */
#include "shell/native_drop.h"

#include <optional>

#include "platform/fs.h"

namespace shell {

void ShareDroppedPaths(const std::vector<std::string>& paths, const RunCommand& run,
                       common::EventSink& events) {
  using Json = nlohmann::ordered_json;
  std::size_t shares = 0;
  std::optional<base::Error> failure;
  auto take = [&](const base::Result<Json>& result) {
    if (!result.ok()) {
      if (!failure) failure = result.error();
      return;
    }
    if (result.value().is_array()) shares += result.value().size();
  };
  Json files = Json::array();
  for (const std::string& path : paths) {
    if (platform::IsFolder(path)) {
      take(run("AddShareFolder", Json::array({path})));
    } else {
      files.push_back(path);
    }
  }
  if (!files.empty()) take(run("AddSharePaths", Json::array({files})));

  Json outcome{{"shares", shares}};
  if (failure) {
    outcome["error"] = failure->text();
    outcome["kind"] = std::string(base::ErrorKindName(failure->kind()));
    outcome["code"] = failure->code();
  }
  events.Emit(kEventDropped, outcome);
}

}  // namespace shell
