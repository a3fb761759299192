#include "app/share_commands.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/command_args.h"
#include "app/share_page.h"
#include "common/datetime.h"
#include "common/file_name.h"
#include "common/integer.h"
#include "common/limits.h"
#include "common/matching.h"
#include "common/records_json.h"
#include "common/snowflake.h"
#include "lanNet/announcer.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNoOwnEntry = "未找到本地数据缓存。";
constexpr const char* kDelBadArgs = "参数错误";
constexpr const char* kEditBadArgs = "参数错误。";

// The page's amount field: a decimal number with its fraction cut off ("1.9" is 1); anything
// that is not a number is 0. Values beyond 64 bits saturate.
int64_t LooseInt(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775807.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);  // truncates toward zero
}

// Seconds in one unit of the expiry menu; "永久" is handled before, anything else is 0.
int64_t UnitSeconds(const std::string& unit) {
  if (unit == "分钟") return 60;
  if (unit == "小时") return 3600;
  if (unit == "天") return 86400;
  return 0;
}

// now + seconds × amount without overflow. The result stays positive because an expiry of 0
// or less means "never": a negative amount must not turn a limited share into a lasting one.
int64_t ExpiryFrom(int64_t now, int64_t seconds, int64_t amount) {
  int64_t span = 0;
  int64_t expiry = 0;
  if (__builtin_mul_overflow(seconds, amount, &span) ||
      __builtin_add_overflow(now, span, &expiry)) {
    expiry = (amount < 0) ? 1 : std::numeric_limits<int64_t>::max();
  }
  return std::max<int64_t>(expiry, 1);
}

// The folder part of a chosen path, as the dialog should open next time.
std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// A share for `path`, or nothing when the file cannot be examined. Only plain files (or links
// to them) are shared: a folder has no bytes to serve.
std::optional<common::Share> ExamineFile(const std::string& path, const std::string& hostIp) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  common::Share share;
  share.Title = std::filesystem::path(path).filename().string();
  share.LocalPath = path;
  share.Ext = common::ExtensionOf(share.Title);
  share.Size = static_cast<int64_t>(size);
  share.Ip = hostIp;
  return share;
}

static_assert(common::kMaxSharesPerHost == 10'000, "kTooManyShares names the cap");

base::Error TooManySharesError() {
  return base::Error(base::ErrorKind::kInvalid, std::string(kTooManyShares));
}

// Tells the peers to fetch this host's record: a join now, and again a few times in the coming
// seconds (a join that arrives while a peer's exchange with this host runs is merged into it).
void AnnounceWholeRecord(lanNet::Announcer& announcer) {
  if (auto error = announcer.JoinGroup()) platform::LogError("发送加入组播失败：" + error.text());
  announcer.RepeatJoin();
}

int64_t UnixNow(const AppOptions& options) {
  return options.now ? platform::UnixSeconds(options.now()) : platform::UnixNow();
}

}  // namespace

size_t ShareCommands::OwnShareCount() {
  return app_.state().hostRegistry.ShareCount(app_.state().HostIp());
}

void ShareCommands::EmitShareCount() {
  app_.state().Emit(protocol::kEventLocalShareCount, Json(OwnShareCount()));
}

base::Error ShareCommands::AddShare() {
  auto chosen = app_.dialogs().OpenFiles(app_.LastShareFolder());
  if (!chosen.ok()) return chosen.error();
  if (chosen.value().empty()) return {};
  return ShareFiles(chosen.value());
}

base::Result<std::vector<common::Share>> ShareCommands::AddSharePaths(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Error(base::ErrorKind::kInvalid, kDelBadArgs);
  for (const std::string& path : paths) {
    // Relative paths would be read against the program's working folder, not the caller's.
    if (path.empty() || path.front() != '/')
      return base::Error(base::ErrorKind::kInvalid, "not an absolute path: " + path);
    if (!ExamineFile(path, "") || !std::ifstream(path, std::ios::binary).is_open())
      return base::Error(base::ErrorKind::kInvalid, "not a readable file: " + path);
  }
  if (auto error = ShareFiles(paths)) return error;
  common::netShare& registry = app_.state().hostRegistry;
  const auto own = registry.GetShares(app_.state().HostIp()).value_or(std::vector<common::Share>{});
  std::vector<common::Share> listed;
  for (const std::string& path : paths)
    for (const common::Share& share : own)
      if (share.LocalPath == path) listed.push_back(share);
  return listed;
}

base::Error ShareCommands::ShareFiles(const std::vector<std::string>& paths, Source source) {
  common::ProcessState& state = app_.state();
  const std::string hostIp = state.HostIp();
  // The paths this host already shares, copied so the files can be examined without the lock.
  std::unordered_set<std::string> shared;
  {
    std::optional<std::vector<common::Share>> own = state.hostRegistry.GetShares(hostIp);
    if (!own) return base::Error(kNoOwnEntry);
    for (const common::Share& share : *own) shared.insert(share.LocalPath);
  }
  std::vector<std::string> fresh;
  for (const std::string& path : paths)
    if (shared.insert(path).second) fresh.push_back(path);  // also drops repeats within the list
  if (fresh.empty()) return {};
  // `shared` now counts this host's shares as they would be after the add. Past the cap every
  // peer would refuse this host's whole record, so the add is refused before anything changes.
  if (shared.size() > common::kMaxSharesPerHost) return TooManySharesError();
  const std::string folder = FolderOf(paths.front());

  std::vector<common::Share> announced, rows;
  base::Error registryError;
  for (const std::string& path : fresh) {
    std::optional<common::Share> share = ExamineFile(path, hostIp);
    if (!share) continue;
    share->ShareId = common::GetSnowFlakeId();
    const std::string now = common::LocalStoreTimeNow();
    // Another AddShare running at the same time may have taken the path meanwhile.
    const common::netShare::Added added = state.hostRegistry.AddLocalShare(*share);
    if (added == common::netShare::Added::kNoHost) {
      registryError = base::Error(kNoOwnEntry);
      break;
    }
    if (added == common::netShare::Added::kAlreadyListed) continue;
    // Another add filled the list meanwhile: the files before this one stay shared.
    if (added == common::netShare::Added::kFull) {
      registryError = TooManySharesError();
      break;
    }
    announced.push_back(*share);  // as the registry holds it
    common::Share& row = rows.emplace_back(*share);
    row.ExpireTime = 0;
    row.CreateTime = row.UpdateTime =
        common::DateTime::FromStoreText(now).value_or(common::DateTime());
  }
  if (auto* announcer = app_.options().announcer) {
    if (announced.size() > kAnnouncedOneByOne) {
      AnnounceWholeRecord(*announcer);
    } else {
      for (const common::Share& share : announced) announcer->NewShare(share);
    }
  }

  base::Error storeError;
  for (const common::Share& row : rows) {
    storeError = app_.store().AddShare(row);
    if (storeError) break;
  }
  if (source == Source::kChosen) app_.SetLastShareFolder(folder);
  EmitShareCount();
  return storeError ? storeError : registryError;
}

base::Error ShareCommands::DelShare(const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Error(base::ErrorKind::kInvalid, kDelBadArgs);
  std::vector<int64_t> shareIds;
  for (const std::string& text : ids) {
    std::optional<int64_t> id = common::ParseInteger<int64_t>(text);
    if (!id) return base::Error(base::ErrorKind::kInvalid, kDelBadArgs);
    shareIds.push_back(*id);
  }
  if (auto error = app_.store().DeleteShares(shareIds)) return error;

  const std::string hostIp = app_.state().HostIp();
  lanNet::Announcer* announcer = app_.options().announcer;
  const bool oneByOne = shareIds.size() <= kAnnouncedOneByOne;
  base::Error registryError;
  for (int64_t id : shareIds) {
    if (announcer && oneByOne)
      if (auto error = announcer->DelShare(id))
        platform::LogError("发送删除共享文件失败：" + error.text());
    registryError = app_.state().hostRegistry.Del(id, hostIp);
    if (registryError) platform::LogError("删除共享文件缓存失败：" + registryError.text());
  }
  // After the registry changed: the record the peers fetch no longer lists them.
  if (announcer && !oneByOne) AnnounceWholeRecord(*announcer);
  EmitShareCount();
  return registryError;
}

base::Error ShareCommands::EditShare(const std::string& id, const std::string& unit,
                                     const std::string& amount) {
  if (id.empty() || unit.empty() || amount.empty())
    return base::Error(base::ErrorKind::kInvalid, kEditBadArgs);
  std::optional<int64_t> shareId = common::ParseInteger<int64_t>(id);
  if (!shareId) return base::Error(base::ErrorKind::kInvalid, kEditBadArgs);

  const int64_t expiry =
      unit == "永久" ? 0 : ExpiryFrom(UnixNow(app_.options()), UnitSeconds(unit), LooseInt(amount));
  if (auto error = app_.store().SetShareExpiry(*shareId, expiry)) return error;

  app_.state().hostRegistry.SetExpireTime(app_.state().HostIp(), *shareId, expiry);
  return {};
}

common::DownLoadHistoryList ShareCommands::GetShareList(const std::string& ip,
                                                        const std::string& title,
                                                        const std::vector<std::string>& exts,
                                                        int64_t pageSize, int64_t pageIndex) {
  std::optional<std::vector<common::Share>> listed = app_.state().hostRegistry.GetShares(ip);
  if (!listed) return {};
  std::vector<common::Share> shares = KeepListedExts(std::move(*listed), exts);
  if (!title.empty()) shares = common::Like(std::move(shares), title);
  return SharePage(shares, pageSize, pageIndex, app_.store());
}

std::vector<std::string> ShareCommands::GetShareExt(const std::string& ip) {
  const std::vector<std::string> exts = app_.state().hostRegistry.GetExts(ip);
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& ext : exts) {
    std::string lower = LowerExt(ext);
    if (!lower.empty() && seen.insert(lower).second) distinct.push_back(std::move(lower));
  }
  return distinct;
}

void ShareCommands::Register(CommandRegistry& bridge) {
  bridge.RegisterCommand(
      "AddShare", [this](const Json&) -> base::Result<Json> { return ErrorOnly(AddShare()); });
  bridge.RegisterCommand("AddSharePaths", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::vector<std::string>>(args);
    if (!read.ok()) return read.error();
    auto shares = AddSharePaths(std::get<0>(read.value()));
    if (!shares.ok()) return shares.error();
    return Json(shares.value());
  });
  bridge.RegisterCommand("DelShare", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::vector<std::string>>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(DelShare(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("EditShare", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string, std::string, std::string>(args);
    if (!read.ok()) return read.error();
    const auto& [id, unit, amount] = read.value();
    return ErrorOnly(EditShare(id, unit, amount));
  });
  bridge.RegisterCommand("GetShareList", [this](const Json& args) -> base::Result<Json> {
    auto read =
        ReadArgs<std::string, std::string, std::vector<std::string>, int64_t, int64_t>(args);
    if (!read.ok()) return read.error();
    const auto& [ip, title, exts, pageSize, pageIndex] = read.value();
    return Json(GetShareList(ip, title, exts, pageSize, pageIndex));
  });
  bridge.RegisterCommand("GetShareExt", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    std::vector<std::string> exts = GetShareExt(std::get<0>(read.value()));
    if (exts.empty()) return Json();  // the page reads no extensions as null
    return Json(exts);
  });
}

}  // namespace app
