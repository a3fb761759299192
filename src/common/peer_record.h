// Host records read from a peer's parsed document that is thrown away afterwards: the record
// takes the document's strings instead of copying them, so a large record is never held twice
// while it is read. Otherwise exactly FromJson<HostData> / FromJson<JsonShareList>
// (records_json.h); the document is left empty.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/records.h"

namespace common {

base::Result<HostData> TakeHostData(nlohmann::ordered_json&& document);
base::Result<JsonShareList> TakeShareList(nlohmann::ordered_json&& document);

}  // namespace common
