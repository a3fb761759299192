#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "app/settings.h"
#include "cli/bridge_client.h"
#include "cli/output.h"
#include "common/matching.h"
#include "common/records.h"
#include "platform/fs.h"
#include "platform/part_file.h"
#include "protocol/protocol.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Large enough for every share the registry may hold; the lists are read in one page.
constexpr int64_t kWholeList = 1'000'000;
// A download whose instance reports nothing for this long is given up (it reports every task
// twice a second while it holds it).
constexpr std::chrono::seconds kSilenceLimit{120};

std::atomic<bool> interrupted{false};

// What one command line asked for.
struct Invocation {
  std::string command;
  std::vector<std::string> words;  // positional arguments after the command
  bool json = false;
  std::vector<std::string> types;  // --type, lower case with a leading "."
  std::string outputDir;           // -o
  std::string host;                // --host
  std::vector<std::string> settingArgs;
};

// A failure to report: its one line and the exit status.
struct Failure {
  int status;
  std::string message;
};

template <typename T>
using Outcome = std::variant<T, Failure>;

int Report(const Failure& failure) {
  std::fprintf(stderr, "velmo: %s\n", failure.message.c_str());
  return failure.status;
}

struct CommandInfo {
  const char* name;
  const char* usage;
  const char* help;
};

constexpr CommandInfo kCommands[] = {
    {"share", "share FILE...", "share files (prints their ids)"},
    {"unshare", "unshare ID...", "stop sharing the shares with these ids"},
    {"shares", "shares [HOST]", "list this computer's shares, or another host's"},
    {"hosts", "hosts", "list the hosts Velmo knows, this computer included"},
    {"search", "search TEXT [--type .EXT]... [--host HOST]",
     "search every other host's shares: titles holding every word first, then close ones"},
    {"get", "get ID|TEXT [-o DIR] [--host HOST]",
     "download a share into DIR (default: here); resumes a partial file"},
    {"history", "history", "list this computer's downloads"},
};

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Outcome<Invocation> Parse(const std::vector<std::string>& args) {
  Invocation inv;
  inv.command = args.front();
  auto value = [&](size_t& i, const std::string& flag, std::string& out) -> std::optional<Failure> {
    const std::string& arg = args[i];
    if (arg.size() > flag.size() && arg.compare(0, flag.size() + 1, flag + "=") == 0) {
      out = arg.substr(flag.size() + 1);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) return Failure{kExitUsage, flag + " needs a value"};
    out = args[++i];
    return std::nullopt;
  };
  auto is = [](const std::string& arg, const std::string& flag) {
    return arg == flag || arg.rfind(flag + "=", 0) == 0;
  };
  bool onlyWords = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<Failure> failure;
    if (onlyWords || arg.empty() || arg[0] != '-' || arg == "-") {
      inv.words.push_back(arg);
    } else if (arg == "--") {
      onlyWords = true;
    } else if (arg == "--json") {
      inv.json = true;
    } else if (is(arg, "--type")) {
      std::string type;
      failure = value(i, "--type", type);
      if (!failure) {
        type = Lower(type);
        if (!type.empty() && type.front() != '.') type.insert(type.begin(), '.');
        inv.types.push_back(type);
      }
    } else if (arg == "-o" || is(arg, "--output")) {
      failure = value(i, arg == "-o" ? "-o" : "--output", inv.outputDir);
    } else if (is(arg, "--host")) {
      failure = value(i, "--host", inv.host);
    } else if (is(arg, "--data-dir")) {
      std::string dir;
      failure = value(i, "--data-dir", dir);
      inv.settingArgs = {"--data-dir", dir};
    } else {
      failure = Failure{kExitUsage, "unknown option for " + inv.command + ": " + arg};
    }
    if (failure) return *failure;
  }
  return inv;
}

// ---- the running instance ----

class Session {
 public:
  explicit Session(BridgeClient client) : client_(std::move(client)) {}

  Outcome<Json> Call(const std::string& command, const Json& args) const {
    base::Result<Json> reply = client_.Call(command, args);
    if (reply.ok()) return std::move(reply).value();
    return Failure{ExitStatusOf(reply.error().kind()), reply.error().text()};
  }

  const BridgeClient& client() const { return client_; }

 private:
  BridgeClient client_;
};

// value[key], or null when value has no such key (a const lookup must not insert).
const Json& Field(const Json& value, const char* key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Every row of a list reply ({"downLoadHistory": [...]}); null lists are empty.
std::vector<Json> Rows(const Json& list) {
  std::vector<Json> rows;
  if (Field(list, "downLoadHistory").is_array())
    for (const Json& row : Field(list, "downLoadHistory")) rows.push_back(row);
  return rows;
}

std::string Text(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key)) return "";
  const Json& v = value[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

int64_t Number(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_number_integer()) return 0;
  return value[key].get<int64_t>();
}

std::string ExpiryText(int64_t expiry) {
  if (expiry <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(expiry);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

void PrintJson(const Json& value) {
  std::printf("%s\n", value.dump(2).c_str());
}

// The hosts the instance knows: {"ip", "nick", "shareCount"} each.
Outcome<std::vector<Json>> Hosts(const Session& session) {
  auto hosts = session.Call("GetHostList", Json::array({""}));
  if (auto* f = std::get_if<Failure>(&hosts)) return *f;
  std::vector<Json> list;
  for (const Json& h : std::get<Json>(hosts))
    if (h.is_object()) list.push_back(h);
  return list;
}

Outcome<std::string> OwnIp(const Session& session) {
  auto info = session.Call("GetLocalInfo", Json::array());
  if (auto* f = std::get_if<Failure>(&info)) return *f;
  return Text(std::get<Json>(info), "ip");
}

// The address of the host the user named by address or by name.
Outcome<std::string> ResolveHost(const Session& session, const std::string& name) {
  auto hosts = Hosts(session);
  if (auto* f = std::get_if<Failure>(&hosts)) return *f;
  std::vector<std::string> found;
  for (const Json& h : std::get<std::vector<Json>>(hosts))
    if (Text(h, "ip") == name) return name;
  for (const Json& h : std::get<std::vector<Json>>(hosts))
    if (Text(h, "nick") == name) found.push_back(Text(h, "ip"));
  if (found.empty()) return Failure{kExitBadInput, "unknown host: " + name + " (see velmo hosts)"};
  if (found.size() > 1)
    return Failure{kExitBadInput, "several hosts are called " + name + "; give its address"};
  return found.front();
}

// The shares of the other hosts that `text` finds (all for ""), limited to `ip` when it is
// not empty: first the word matches (every word of the text in the title), then the titles
// only close to the text; `wordMatches` tells how many rows the first group holds.
struct Found {
  std::vector<Json> rows;
  size_t wordMatches = 0;
};

Outcome<Found> SearchOthers(const Session& session, const std::string& text,
                            const std::vector<std::string>& types, const std::string& ip) {
  Json exts = types.empty() ? Json() : Json(types);
  auto list = session.Call("GetHostShareList", Json::array({text, exts, kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return *f;
  Found found;
  std::vector<Json>& rows = found.rows;
  rows = Rows(std::get<Json>(list));
  // The instance lists the word matches, then the fuzzy ones, each group with the best match
  // last; a person reads the best first.
  if (!text.empty()) {
    const common::WordSearch words(text);
    const auto fuzzyStart = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
      return !words.Matches(Text(Field(r, "share"), "title"));
    });
    std::reverse(rows.begin(), fuzzyStart);
    std::reverse(fuzzyStart, rows.end());
  }
  if (!ip.empty())
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Json& r) { return Text(Field(r, "share"), "ip") != ip; }),
               rows.end());
  if (!text.empty()) {
    const common::WordSearch words(text);
    found.wordMatches =
        static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const Json& r) {
          return words.Matches(Text(Field(r, "share"), "title"));
        }));
  }
  return found;
}

std::map<std::string, std::string> NickByIp(const Session& session) {
  std::map<std::string, std::string> nicks;
  if (auto hosts = Hosts(session); auto* list = std::get_if<std::vector<Json>>(&hosts))
    for (const Json& h : *list) nicks[Text(h, "ip")] = Text(h, "nick");
  return nicks;
}

// ---- the commands ----

int Share(const Session& session, const Invocation& inv) {
  if (inv.words.empty()) return Report({kExitUsage, "share needs at least one FILE"});
  Json paths = Json::array();
  for (const std::string& word : inv.words) {
    std::error_code error;
    const fs::path path = fs::absolute(word, error).lexically_normal();
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status))
      return Report({kExitBadInput, "cannot share " + word + ": no such file"});
    if (!fs::is_regular_file(status))
      return Report({kExitBadInput, "cannot share " + word + ": not a plain file"});
    paths.push_back(path.string());
  }
  auto shared = session.Call("AddSharePaths", Json::array({paths}));
  if (auto* f = std::get_if<Failure>(&shared)) return Report(*f);
  const Json& shares = std::get<Json>(shared);
  if (inv.json) {
    PrintJson(shares);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& s : shares)
    rows.push_back(
        {Text(s, "shareId"), Text(s, "title"), HumanSize(Number(s, "size")), Text(s, "localPath")});
  std::fputs(RenderTable({"ID", "TITLE", "SIZE", "PATH"}, rows).c_str(), stdout);
  return kExitOk;
}

Outcome<std::vector<Json>> SharesOf(const Session& session, const std::string& ip) {
  auto list = session.Call("GetShareList", Json::array({ip, "", Json(), kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return *f;
  std::vector<Json> shares;
  for (const Json& row : Rows(std::get<Json>(list))) shares.push_back(Field(row, "share"));
  return shares;
}

int Unshare(const Session& session, const Invocation& inv) {
  if (inv.words.empty()) return Report({kExitUsage, "unshare needs at least one ID"});
  auto ip = OwnIp(session);
  if (auto* f = std::get_if<Failure>(&ip)) return Report(*f);
  auto own = SharesOf(session, std::get<std::string>(ip));
  if (auto* f = std::get_if<Failure>(&own)) return Report(*f);
  for (const std::string& id : inv.words) {
    const auto& shares = std::get<std::vector<Json>>(own);
    const bool known = std::any_of(shares.begin(), shares.end(),
                                   [&](const Json& s) { return Text(s, "shareId") == id; });
    if (!known) return Report({kExitBadInput, "no share of this computer has the id " + id});
  }
  auto removed = session.Call("DelShare", Json::array({inv.words}));
  if (auto* f = std::get_if<Failure>(&removed)) return Report(*f);
  if (inv.json) {
    PrintJson(Json(inv.words));
  } else {
    std::printf("stopped sharing %zu file%s\n", inv.words.size(), inv.words.size() == 1 ? "" : "s");
  }
  return kExitOk;
}

int Shares(const Session& session, const Invocation& inv) {
  if (inv.words.size() > 1) return Report({kExitUsage, "shares takes at most one HOST"});
  Outcome<std::string> ip = inv.words.empty() ? OwnIp(session) : ResolveHost(session, inv.words[0]);
  if (auto* f = std::get_if<Failure>(&ip)) return Report(*f);
  auto shares = SharesOf(session, std::get<std::string>(ip));
  if (auto* f = std::get_if<Failure>(&shares)) return Report(*f);
  if (inv.json) {
    PrintJson(Json(std::get<std::vector<Json>>(shares)));
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& s : std::get<std::vector<Json>>(shares))
    rows.push_back({Text(s, "shareId"), Text(s, "title"), HumanSize(Number(s, "size")),
                    ExpiryText(Number(s, "expireTime"))});
  std::fputs(RenderTable({"ID", "TITLE", "SIZE", "EXPIRES"}, rows).c_str(), stdout);
  return kExitOk;
}

int HostsCommand(const Session& session, const Invocation& inv) {
  if (!inv.words.empty()) return Report({kExitUsage, "hosts takes no arguments"});
  auto hosts = Hosts(session);
  if (auto* f = std::get_if<Failure>(&hosts)) return Report(*f);
  auto ip = OwnIp(session);
  if (auto* f = std::get_if<Failure>(&ip)) return Report(*f);
  auto list = std::get<std::vector<Json>>(hosts);
  std::sort(list.begin(), list.end(),
            [](const Json& a, const Json& b) { return Text(a, "ip") < Text(b, "ip"); });
  if (inv.json) {
    PrintJson(Json(list));
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& h : list) {
    const bool self = Text(h, "ip") == std::get<std::string>(ip);
    rows.push_back(
        {Text(h, "ip"), Text(h, "nick"), Text(h, "shareCount"), self ? "this computer" : ""});
  }
  std::fputs(RenderTable({"ADDRESS", "NAME", "SHARES", ""}, rows).c_str(), stdout);
  return kExitOk;
}

int Search(const Session& session, const Invocation& inv) {
  if (inv.words.size() != 1) return Report({kExitUsage, "search needs one TEXT (quote spaces)"});
  std::string ip;
  if (!inv.host.empty()) {
    auto resolved = ResolveHost(session, inv.host);
    if (auto* f = std::get_if<Failure>(&resolved)) return Report(*f);
    ip = std::get<std::string>(resolved);
  }
  auto rows = SearchOthers(session, inv.words[0], inv.types, ip);
  if (auto* f = std::get_if<Failure>(&rows)) return Report(*f);
  const auto nicks = NickByIp(session);
  const auto& found = std::get<Found>(rows).rows;
  if (inv.json) {
    Json out = Json::array();
    for (const Json& r : found) {
      Json share = Field(r, "share");
      share["nick"] = nicks.count(Text(share, "ip")) ? nicks.at(Text(share, "ip")) : "";
      share["status"] = Number(r, "status");
      out.push_back(std::move(share));
    }
    PrintJson(out);
  } else {
    std::vector<std::vector<std::string>> table;
    for (const Json& r : found) {
      const Json& s = Field(r, "share");
      const std::string host = Text(s, "ip");
      const std::string nick = nicks.count(host) ? nicks.at(host) : "";
      table.push_back({Text(s, "shareId"), Text(s, "title"), HumanSize(Number(s, "size")),
                       nick.empty() ? host : nick + " (" + host + ")"});
    }
    if (!found.empty())
      std::fputs(RenderTable({"ID", "TITLE", "SIZE", "HOST"}, table).c_str(), stdout);
  }
  if (found.empty()) return Report({kExitBadInput, "no share matches " + inv.words[0]});
  return kExitOk;
}

// The one share `word` names: an id, else the one exact title, else the one word match, else
// the one fuzzy match.
Outcome<Json> PickShare(const Session& session, const std::string& word, const std::string& ip) {
  auto all = SearchOthers(session, "", {}, ip);
  if (auto* f = std::get_if<Failure>(&all)) return *f;
  const auto& rows = std::get<Found>(all).rows;
  for (const Json& r : rows)
    if (Text(Field(r, "share"), "shareId") == word) return r;
  std::vector<Json> exact;
  for (const Json& r : rows)
    if (Text(Field(r, "share"), "title") == word) exact.push_back(r);
  std::vector<Json> candidates = exact;
  if (candidates.empty()) {
    auto searched = SearchOthers(session, word, {}, ip);
    if (auto* f = std::get_if<Failure>(&searched)) return *f;
    const Found& found = std::get<Found>(searched);
    candidates = found.rows;
    if (found.wordMatches > 0) candidates.resize(found.wordMatches);
  }
  if (candidates.empty()) return Failure{kExitBadInput, "no share matches " + word};
  if (candidates.size() > 1) {
    std::string ids;
    for (size_t i = 0; i < candidates.size() && i < 5; ++i)
      ids += (i ? ", " : "") + Text(Field(candidates[i], "share"), "shareId");
    if (candidates.size() > 5) ids += ", ...";
    return Failure{kExitBadInput, std::to_string(candidates.size()) + " shares match " + word +
                                      " (ids " + ids + "); give an id or the exact title"};
  }
  return candidates.front();
}

// A folder the download may go to: absolute, existing, and this user may create files there.
Outcome<std::string> TargetFolder(const std::string& given) {
  std::error_code error;
  const fs::path folder = fs::absolute(given.empty() ? "." : given, error).lexically_normal();
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (error || !fs::is_directory(folder, error))
    return Failure{kExitBadInput, "cannot write to " + text + ": no such folder"};
  if (auto probe = platform::PartFile::Create(text); !probe.ok())
    return Failure{kExitBadInput, "cannot write to " + text + ": " + probe.error().text()};
  return text;
}

// Shows one download's progress: a redrawn bar on a terminal, a line every few seconds else.
class ProgressView {
 public:
  ProgressView(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}

  void Show(int64_t done, int64_t size) {
    const auto now = SpeedMeter::Clock::now();
    meter_.Add(now, done);
    if (quiet_) return;
    if (terminal_) {
      std::printf("\r%s\033[K", ProgressText(done, size, meter_.BytesPerSecond(), true).c_str());
      std::fflush(stdout);
      drawn_ = true;
    } else if (now - lastLine_ >= std::chrono::seconds(2)) {
      lastLine_ = now;
      std::printf("%s\n", ProgressText(done, size, meter_.BytesPerSecond(), false).c_str());
      std::fflush(stdout);
    }
  }

  // Ends a bar line before other output.
  void Finish() {
    if (drawn_) std::printf("\n");
    drawn_ = false;
  }

 private:
  const bool terminal_;
  const bool quiet_;
  SpeedMeter meter_;
  bool drawn_ = false;
  SpeedMeter::Clock::time_point lastLine_{};
};

int Get(const Session& session, const Invocation& inv) {
  if (inv.words.size() != 1) return Report({kExitUsage, "get needs one ID or TEXT (quote spaces)"});
  auto folder = TargetFolder(inv.outputDir);
  if (auto* f = std::get_if<Failure>(&folder)) return Report(*f);
  std::string ip;
  if (!inv.host.empty()) {
    auto resolved = ResolveHost(session, inv.host);
    if (auto* f = std::get_if<Failure>(&resolved)) return Report(*f);
    ip = std::get<std::string>(resolved);
  }
  auto picked = PickShare(session, inv.words[0], ip);
  if (auto* f = std::get_if<Failure>(&picked)) return Report(*f);
  const Json row = std::get<Json>(picked);
  const Json& share = Field(row, "share");
  const int64_t shareId = Number(share, "shareId");

  // Subscribed before the download starts, so that no report of it is missed.
  auto stream = EventStream::Open(session.client().address(), std::chrono::seconds(10));
  if (!stream.ok()) return Report({kExitNotRunning, stream.error().text()});
  auto started = session.Call("DownLoadTo",
                              Json::array({row, Text(share, "ip"), std::get<std::string>(folder)}));
  if (auto* f = std::get_if<Failure>(&started)) return Report(*f);
  Json record = std::get<Json>(started);
  std::string err;

  const bool terminal = isatty(STDOUT_FILENO) == 1;
  ProgressView view(terminal, inv.json);
  if (!inv.json)
    std::printf("%s (%s) from %s -> %s\n", Text(share, "title").c_str(),
                HumanSize(Number(share, "size")).c_str(), Text(share, "ip").c_str(),
                Text(record, "localPath").c_str());
  auto lastNews = std::chrono::steady_clock::now();
  int64_t status = Number(record, "status");
  while (status == common::kStatusQueued || status == common::kStatusDownloading) {
    if (interrupted) {
      view.Finish();
      session.Call("DownLoadTaskStop", Json::array({shareId}));
      std::fprintf(stderr, "velmo: stopped; run the same command again to resume\n");
      return kExitInterrupted;
    }
    std::optional<BridgeEvent> event = stream.value()->Next(std::chrono::milliseconds(200));
    if (!event) {
      if (stream.value()->Ended()) {
        view.Finish();
        return Report({kExitFailed, "velmo stopped before the download ended"});
      }
      if (std::chrono::steady_clock::now() - lastNews > kSilenceLimit) {
        view.Finish();
        return Report({kExitFailed, "velmo reported nothing about the download for 2 minutes"});
      }
      continue;
    }
    if (event->name != protocol::kEventDownloadTask || !event->data.is_object()) continue;
    const Json& history = Field(event->data, "downLoadHistory");
    if (Number(Field(history, "share"), "shareId") != shareId) continue;
    lastNews = std::chrono::steady_clock::now();
    record = history;
    status = Number(record, "status");
    err = event->data.contains("err") && event->data["err"].is_string()
              ? event->data["err"].get<std::string>()
              : "";
    view.Show(Number(record, "finish"), Number(record, "size"));
  }
  view.Finish();

  const std::string path = Text(record, "localPath");
  std::error_code error;
  const auto onDisk = fs::file_size(path, error);
  const bool complete = status == common::kStatusComplete && !error &&
                        static_cast<int64_t>(onDisk) == Number(record, "size");
  if (inv.json) PrintJson(record);
  if (!complete) {
    std::string why = "download " + StatusWord(status);
    if (!err.empty()) why += ": " + err;
    if (status == common::kStatusComplete) why = path + " is not complete on disk";
    return Report({kExitFailed, why + " (" + HumanSize(Number(record, "finish")) + " of " +
                                    HumanSize(Number(record, "size")) + " in " + path + ")"});
  }
  if (!inv.json) std::printf("saved %s\n", path.c_str());
  return kExitOk;
}

int History(const Session& session, const Invocation& inv) {
  if (!inv.words.empty()) return Report({kExitUsage, "history takes no arguments"});
  auto list = session.Call("GetHistoryList", Json::array({"", Json(), 1, kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return Report(*f);
  const std::vector<Json> rows = Rows(std::get<Json>(list));
  if (inv.json) {
    PrintJson(Json(rows));
    return kExitOk;
  }
  std::vector<std::vector<std::string>> table;
  for (const Json& r : rows)
    table.push_back({Text(r, "title"), StatusWord(Number(r, "status")),
                     HumanSize(Number(r, "finish")) + " / " + HumanSize(Number(r, "size")),
                     Text(Field(r, "share"), "ip"), Text(r, "localPath")});
  std::fputs(RenderTable({"TITLE", "STATUS", "DONE", "FROM", "PATH"}, table).c_str(), stdout);
  return kExitOk;
}

using Runner = int (*)(const Session&, const Invocation&);

Runner RunnerOf(std::string_view command) {
  static const std::map<std::string_view, Runner> kRunners{
      {"share", Share},   {"unshare", Unshare}, {"shares", Shares},  {"hosts", HostsCommand},
      {"search", Search}, {"get", Get},         {"history", History}};
  auto it = kRunners.find(command);
  return it == kRunners.end() ? nullptr : it->second;
}

}  // namespace

ExitStatus ExitStatusOf(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::kUnavailable:
      return kExitNotRunning;
    case base::ErrorKind::kInvalid:
    case base::ErrorKind::kNotFound:
      return kExitBadInput;
    default:
      return kExitFailed;
  }
}

bool IsCommand(std::string_view word) {
  return RunnerOf(word) != nullptr;
}

std::string CommandsHelp() {
  std::string out =
      "\nCommands (talk to the Velmo running for the same data folder; --json prints JSON):\n";
  for (const CommandInfo& c : kCommands) {
    const std::string usage = std::string("velmo ") + c.usage;
    out += "  " + usage + "\n      " + c.help + "\n";
  }
  out +=
      "\nExit status of a command: 0 done, 1 failed (a download that did not complete), 2 usage,\n"
      "3 no Velmo running, 4 bad input (unknown host or id, no match, several matches,\n"
      "a file or folder that cannot be used), 130 interrupted.\n";
  return out;
}

int Main(const std::vector<std::string>& args, const std::vector<std::string>& environment,
         const std::string& programDir) {
  auto parsed = Parse(args);
  if (auto* f = std::get_if<Failure>(&parsed)) return Report(*f);
  const Invocation& inv = std::get<Invocation>(parsed);

  auto settings = app::ParseSettings(inv.settingArgs, environment);
  if (!settings.ok()) return Report({kExitUsage, settings.error().text()});
  auto dataDir = platform::ChooseDataDirectory(programDir, settings.value().dataDir);
  if (!dataDir.ok()) return Report({kExitNotRunning, dataDir.error().text()});
  auto address = ReadBridgeAddress(dataDir.value());
  if (!address.ok()) return Report({kExitNotRunning, address.error().text()});

  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  std::signal(SIGPIPE, SIG_IGN);
  return RunnerOf(inv.command)(Session(BridgeClient(address.value())), inv);
}

}  // namespace cli
