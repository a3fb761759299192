/*
 * Runs one command line against the instance that serves the chosen data folder. Main finds the
 * command's name among the arguments, Parse turns the rest into an Invocation, and help and
 * version are answered without any instance. Otherwise Main reads the bridge address from the data
 * folder and hands a Session to the command's function. Each command calls bridge commands through
 * Session::Call, which turns any error into a Failure carrying an exit status, then prints a
 * table, JSON or one line. kCommands and kGlobalOptions drive both the parsing and every help
 * text. Get also opens the event stream before starting a download and follows its progress
 * events; the signal handlers only set a flag that Get's loop polls.
 */
#include "cli/cli.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "app/run_settings.h"
#include "cli/bridge_client.h"
#include "cli/output.h"
#include "cli/qr_code.h"
#include "common/datetime.h"
#include "common/integer.h"
#include "common/matching.h"
#include "common/records.h"
#include "platform/fs.h"
#include "platform/part_file.h"
#include "platform/terminal.h"
#include "protocol/protocol.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Large enough for every share the registry may hold; the lists are read in one page.
constexpr int64_t kWholeList = 1'000'000;
// A download whose instance reports nothing for this long is given up (it reports every task
// twice a second while it holds it).
constexpr std::chrono::seconds kSilenceLimit{120};

// Set only by the SIGINT and SIGTERM handlers that Main installs. Only Get's download loop reads
// it, and there it stops the task and exits.
std::atomic<bool> interrupted{false};

// What one command line asked for.
struct Invocation {
  // Always a name from kCommands, because CommandIndex returns only the position of a known name.
  std::string command;
  std::vector<std::string> words;  // positional arguments after the command
  bool json = false;
  bool quiet = false;
  // Set by --help or -h anywhere on the line. Main then prints the command's own help instead of
  // running it.
  bool help = false;
  // Main checks this before help, so --version wins when both are given.
  bool version = false;
  std::vector<std::string> types;  // --type, lower case with a leading "."
  std::string outputDir;           // -o
  std::string host;                // --host
  // Either empty or the pair {"--data-dir", DIR} from the last --data-dir given. Main passes it to
  // app::ParseSettings together with the environment.
  std::vector<std::string> settingArgs;
};

// A failure to report: its one line and the exit status.
struct Failure {
  // The process exit status that Report returns. Session::Call derives it from the error's kind
  // through ExitStatusOf.
  int status;
  std::string message;
};

// Either a step's value or the Failure that ends the command. Callers test it with
// std::get_if<Failure> and return early.
template <typename T>
using Outcome = std::variant<T, Failure>;

// Writes the message to standard error and returns its status, so a command can end with `return
// Report(...)` in one step.
int Report(const Failure& failure) {
  std::fprintf(stderr, "velmo: %s\n", failure.message.c_str());
  return failure.status;
}

// One option, both as help shows it and as Parse matches it. A non-empty valueName means the
// option takes a value, either as the next word or after '=' in the same word.
struct OptionInfo {
  std::string_view flag;
  std::string_view shortFlag;  // empty when there is none
  std::string_view valueName;  // empty for a switch
  std::string_view help;
};

// Options every command takes, before or after the command's name.
constexpr OptionInfo kDataDirOption{"--data-dir", "", "DIR",
                                    "the data folder of the Velmo to talk to [VELMO_DATA_DIR]"};
// The options every command accepts. CommandOptions and the help texts list them in this order.
constexpr std::array<OptionInfo, 5> kGlobalOptions{{
    kDataDirOption,
    {"--json", "", "", "print JSON instead of a table"},
    {"--quiet", "-q", "", "no progress and no messages on standard output (lists still print)"},
    {"--help", "-h", "", "print the help and exit"},
    {"--version", "", "", "print the version and exit"},
}};
// The only option UsageLine marks with "...", because Parse adds every occurrence to
// Invocation::types.
constexpr OptionInfo kTypeOption{"--type", "", ".EXT", "only files of this type (repeatable)"};
constexpr OptionInfo kHostOption{"--host", "", "HOST",
                                 "only the shares of this host (address or name)"};
constexpr OptionInfo kOutputOption{"--output", "-o", "DIR",
                                   "the folder to save into (default: here)"};

// One command's name, argument synopsis, help sentence and up to two options of its own.
struct CommandInfo {
  std::string_view name;
  std::string_view arguments;
  std::string_view help;
  std::array<const OptionInfo*, 2> options;  // beyond the global ones; unused slots null
};

// The order here is the order of the command list in help. Each help text starts with a lower-case
// letter, because CommandHelp capitalizes the first byte by shifting it from the 'a' to 'z' range.
// "help" has no runner in RunnerOf, because Main answers it before looking one up.
constexpr std::array<CommandInfo, 11> kCommands{{
    {"share",
     "FILE|FOLDER...",
     "share files, or folders with every file in them, kept in step while Velmo runs (prints the "
     "ids)",
     {}},
    {"unshare", "ID|FOLDER...", "stop sharing the shares with these ids, or a shared folder", {}},
    {"shares", "[HOST]", "list this computer's shares, or another host's", {}},
    {"hosts",
     "[add ADDRESS | remove ADDRESS]",
     "list the hosts Velmo knows, this computer included; add one by its address (remembered "
     "across restarts), or forget one added so",
     {}},
    {"search",
     "TEXT",
     "search every other host's shares: titles holding every word first, then close ones",
     {&kTypeOption, &kHostOption}},
    {"get",
     "ID|TEXT",
     "download a share into DIR (default: here); resumes a partial file",
     {&kOutputOption, &kHostOption}},
    {"history", "", "list this computer's downloads", {}},
    {"received",
     "",
     "list the files phones and other hosts sent to this computer, and where they were saved",
     {}},
    {"phone",
     "",
     "print the link of this computer's phone page, with its QR code on a terminal, for a "
     "phone on the same network to open",
     {}},
    {"settings",
     "[get | set KEY VALUE]",
     "show the settings, or change one: downloadFolder (the folder a download's save dialog "
     "opens in; empty: the desktop's Downloads folder), downloadRoutine (downloads at once, "
     "1 to 8), startAtLogin (true or false: start Velmo when you log in) or adapters (names "
     "separated by commas; empty: every LAN adapter)",
     {}},
    {"help", "[COMMAND]", "print the help of a command, or of velmo", {}},
}};

// A linear search over kCommands that returns nullptr for an unknown name.
const CommandInfo* FindCommand(std::string_view name) {
  for (const CommandInfo& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Builds the synopsis line; for get this gives "velmo get ID|TEXT [-o DIR] [--host HOST]". Null
// option slots are skipped, and the short flag is preferred when one exists.
std::string UsageLine(const CommandInfo& c) {
  std::string line = "velmo " + std::string(c.name);
  if (!c.arguments.empty()) line += " " + std::string(c.arguments);
  for (const OptionInfo* o : c.options) {
    if (o == nullptr) continue;
    line += " [" + std::string(o->shortFlag.empty() ? o->flag : o->shortFlag);
    if (!o->valueName.empty()) line += " " + std::string(o->valueName);
    line += "]";
    if (o == &kTypeOption) line += "...";
  }
  return line;
}

// Pads the flags to column 24 so that help texts line up. "-o, --output DIR" is 16 characters and
// gets 8 spaces; flags of 24 characters or more get just two. An option without a short flag is
// indented four spaces so that its long flag lines up under the others.
std::string OptionLines(const OptionInfo& o) {
  std::string flags = o.shortFlag.empty() ? "    " : std::string(o.shortFlag) + ", ";
  flags += o.flag;
  if (!o.valueName.empty()) flags += " " + std::string(o.valueName);
  constexpr size_t kHelpColumn = 24;
  flags += flags.size() < kHelpColumn ? std::string(kHelpColumn - flags.size(), ' ') : "  ";
  return "  " + flags + std::string(o.help) + "\n";
}

// Lowers ASCII letters only; other bytes, such as those of UTF-8 text, pass unchanged.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// True when `command` takes `option` beyond the global ones.
bool Takes(const CommandInfo& command, const OptionInfo& option) {
  for (const OptionInfo* o : command.options)
    if (o == &option) return true;
  return false;
}

// `args` holds the command's name at `commandIndex`; global options may come before it, every
// option and argument after it.
Outcome<Invocation> Parse(const std::vector<std::string>& args, size_t commandIndex) {
  // FindCommand cannot return null here, because CommandIndex only returns the position of a known
  // command.
  Invocation inv;
  inv.command = args[commandIndex];
  const CommandInfo& command = *FindCommand(inv.command);
  // Reads an option's value from "--flag=value" in the same word, or else from the next word,
  // moving i past it. "--host=pc1" leaves i where it is, "--host pc1" consumes pc1, and a flag
  // given as the last word fails as a usage error.
  auto value = [&](size_t& i, std::string_view flag, std::string& out) -> std::optional<Failure> {
    const std::string& arg = args[i];
    if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 &&
        arg[flag.size()] == '=') {
      out = arg.substr(flag.size() + 1);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) return Failure{kExitUsage, std::string(flag) + " needs a value"};
    out = args[++i];
    return std::nullopt;
  };
  // True for the long flag, for the short flag, or for "--flag=..." when the option takes a value.
  auto is = [](const std::string& arg, const OptionInfo& option) {
    return arg == option.flag || (!option.shortFlag.empty() && arg == option.shortFlag) ||
           (!option.valueName.empty() && arg.rfind(std::string(option.flag) + "=", 0) == 0);
  };
  // Options of one command count only for commands that list them, so --type given to get ends in
  // the unknown-option failure.
  auto takes = [&](const std::string& arg, const OptionInfo& option) {
    return Takes(command, option) && is(arg, option);
  };
  // After "--" every word is positional, even one starting with '-', so `share -- -x` shares a
  // file named "-x".
  bool onlyWords = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == commandIndex) continue;
    const std::string& arg = args[i];
    std::optional<Failure> failure;
    // Empty words and a lone "-" are positional arguments, not options.
    if (onlyWords || arg.empty() || arg[0] != '-' || arg == "-") {
      inv.words.push_back(arg);
    } else if (arg == "--") {
      onlyWords = true;
    } else if (arg == "--json") {
      inv.json = true;
    } else if (arg == "--quiet" || arg == "-q") {
      inv.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      inv.help = true;
    } else if (arg == "--version") {
      inv.version = true;
    } else if (takes(arg, kTypeOption)) {
      std::string type;
      failure = value(i, kTypeOption.flag, type);
      if (!failure) {
        // Types are kept lower case with one leading dot, so "MP4" and ".mp4" both become ".mp4".
        // An empty value stays empty.
        type = Lower(type);
        if (!type.empty() && type.front() != '.') type.insert(type.begin(), '.');
        inv.types.push_back(type);
      }
    } else if (takes(arg, kOutputOption)) {
      // The flag passed in only names the option in the missing-value message, so that message
      // repeats the spelling the user typed.
      failure =
          value(i, arg == kOutputOption.shortFlag ? kOutputOption.shortFlag : kOutputOption.flag,
                inv.outputDir);
    } else if (takes(arg, kHostOption)) {
      failure = value(i, kHostOption.flag, inv.host);
    } else if (is(arg, kDataDirOption)) {
      std::string dir;
      failure = value(i, kDataDirOption.flag, dir);
      // A later --data-dir replaces an earlier one.
      inv.settingArgs = {std::string(kDataDirOption.flag), dir};
    } else {
      failure = Failure{kExitUsage, "unknown option for " + inv.command + ": " + arg +
                                        " (see velmo " + inv.command + " --help)"};
    }
    // Parsing stops at the first bad option, so later words are never looked at.
    if (failure) return *failure;
  }
  return inv;
}

// ---- the running instance ----

class Session {
 public:
  // Lets commands work with Outcome values instead of base::Result.
  explicit Session(BridgeClient client) : client_(std::move(client)) {}

  // Uses BridgeClient's default timeout. An error keeps the instance's text unchanged, and its
  // kind picks the exit status through ExitStatusOf.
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
  // Returned by reference, so it must outlive the call. One function-local static serves every
  // miss.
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

// Strings come out as they are and any other JSON as its dump, so a shareCount of 3 prints "3" and
// a missing key prints "".
std::string Text(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key)) return "";
  const Json& v = value[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Yields 0 for a missing or non-integer field. A share without expireTime therefore reaches
// ExpiryText as 0 and shows as "never".
int64_t Number(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_number_integer()) return 0;
  return value[key].get<int64_t>();
}

// Treats the value as a time_t and formats it in local time to the minute, as year-month-day
// hour:minute. Its 16 characters fit the 32-byte buffer.
std::string ExpiryText(int64_t expiry) {
  if (expiry <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(expiry);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Pretty-printed with an indent of two spaces, one document per call.
void PrintJson(const Json& value) {
  std::printf("%s\n", value.dump(2).c_str());
}

// The hosts the instance knows: {"ip", "nick", "shareCount"} each.
Outcome<std::vector<Json>> Hosts(const Session& session) {
  // GetHostList is sent one argument, the empty string. Entries of the reply that are not objects
  // are dropped.
  auto hosts = session.Call("GetHostList", Json::array({""}));
  if (auto* f = std::get_if<Failure>(&hosts)) return *f;
  std::vector<Json> list;
  for (const Json& h : std::get<Json>(hosts))
    if (h.is_object()) list.push_back(h);
  return list;
}

Outcome<std::string> OwnIp(const Session& session) {
  // The reply's "ip" field, or "" when the reply lacks one.
  auto info = session.Call("GetLocalInfo", Json::array());
  if (auto* f = std::get_if<Failure>(&info)) return *f;
  return Text(std::get<Json>(info), "ip");
}

// The address of the host the user named by address or by name.
Outcome<std::string> ResolveHost(const Session& session, const std::string& name) {
  // An exact address match wins before names are compared, so a host whose address equals another
  // host's name is still chosen by address. A name shared by two hosts fails and asks for the
  // address. A host missing from the list fails even when it is given by address.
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
  // Word matches first, then the close matches, each group ordered best first.
  std::vector<Json> rows;
  // The number of leading rows in `rows` that hold every word of the text; 0 when the text is
  // empty.
  size_t wordMatches = 0;
};

Outcome<Found> SearchOthers(const Session& session, const std::string& text,
                            const std::vector<std::string>& types, const std::string& ip) {
  // Without --type the extension filter is sent as null, not as an empty array.
  Json exts = types.empty() ? Json() : Json(types);
  // Asks for one page of kWholeList rows, so every match arrives in a single reply.
  auto list = session.Call("GetHostShareList", Json::array({text, exts, kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return *f;
  Found found;
  std::vector<Json>& rows = found.rows;
  rows = Rows(std::get<Json>(list));
  // The instance lists the word matches, then the fuzzy ones, each group with the best match
  // last; a person reads the best first.
  if (!text.empty()) {
    const common::WordSearch words(text);
    // The first row whose title fails the word test marks where the close matches begin. Reversing
    // each group on its own puts each group's best match first without mixing the groups:
    // [w1,w2,w3,f1,f2] becomes [w3,w2,w1,f2,f1].
    const auto fuzzyStart = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
      return !words.Matches(Text(Field(r, "share"), "title"));
    });
    std::reverse(rows.begin(), fuzzyStart);
    std::reverse(fuzzyStart, rows.end());
  }
  // Filtering by host after the reordering keeps the relative order, so both groups stay in one
  // piece.
  if (!ip.empty())
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Json& r) { return Text(Field(r, "share"), "ip") != ip; }),
               rows.end());
  // Counted after the host filter, so the count indexes into the filtered rows. PickShare cuts the
  // list at this count, which relies on the word matches leading the list.
  if (!text.empty()) {
    const common::WordSearch words(text);
    found.wordMatches =
        static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const Json& r) {
          return words.Matches(Text(Field(r, "share"), "title"));
        }));
  }
  return found;
}

// A failed host list yields an empty map, so tables fall back to bare addresses instead of failing
// the command.
std::map<std::string, std::string> NickByIp(const Session& session) {
  std::map<std::string, std::string> nicks;
  if (auto hosts = Hosts(session); auto* list = std::get_if<std::vector<Json>>(&hosts))
    for (const Json& h : *list) nicks[Text(h, "ip")] = Text(h, "nick");
  return nicks;
}

// "name (address)" for a host the instance knows by name, else the address.
std::string HostText(const std::map<std::string, std::string>& nicks, const std::string& ip) {
  auto it = nicks.find(ip);
  // A known host with an empty name is shown by its address alone.
  if (it == nicks.end() || it->second.empty()) return ip;
  return it->second + " (" + ip + ")";
}

// Prints a table cut to the terminal's width; the columns listed in `shrinkable` (titles,
// paths) give up their width first.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::vector<size_t> shrinkable) {
  TableLayout layout;
  layout.width = OutputWidth();
  layout.shrinkable = std::move(shrinkable);
  std::fputs(RenderTable(header, rows, layout).c_str(), stdout);
}

// ---- the commands ----

int Share(const Session& session, const Invocation& inv) {
  if (inv.words.empty()) return Report({kExitUsage, "share needs at least one FILE or FOLDER"});
  Json files = Json::array();
  std::vector<std::string> folders;
  for (const std::string& word : inv.words) {
    std::error_code error;
    const fs::path path = fs::absolute(word, error).lexically_normal();
    // fs::status follows symbolic links, so a link to a file is shared as a file.
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status))
      return Report({kExitBadInput, "cannot share " + word + ": no such file"});
    if (fs::is_directory(status)) {
      folders.push_back(path.string());
    } else if (fs::is_regular_file(status)) {
      files.push_back(path.string());
    } else {
      return Report({kExitBadInput, "cannot share " + word + ": not a plain file"});
    }
  }
  Json shares = Json::array();
  // Appends the shares from a reply. A failure in a later call is reported and exits, while shares
  // made by earlier calls stay in place.
  auto take = [&shares](const Outcome<Json>& shared) -> std::optional<Failure> {
    if (auto* f = std::get_if<Failure>(&shared)) return *f;
    for (const Json& share : std::get<Json>(shared)) shares.push_back(share);
    return std::nullopt;
  };
  if (!files.empty())
    if (auto failed = take(session.Call("AddSharePaths", Json::array({files}))))
      return Report(*failed);
  for (const std::string& folder : folders)
    if (auto failed = take(session.Call("AddShareFolder", Json::array({folder}))))
      return Report(*failed);
  if (inv.json) {
    PrintJson(shares);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& s : shares)
    rows.push_back(
        {Text(s, "shareId"), Text(s, "title"), HumanSize(Number(s, "size")), Text(s, "localPath")});
  // The title and path columns give up width first.
  PrintTable({"ID", "TITLE", "SIZE", "PATH"}, rows, {1, 3});
  return kExitOk;
}

// Lists one host's shares in a single page. A row without a "share" object is kept as a null
// entry.
Outcome<std::vector<Json>> SharesOf(const Session& session, const std::string& ip) {
  auto list = session.Call("GetShareList", Json::array({ip, "", Json(), kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return *f;
  std::vector<Json> shares;
  for (const Json& row : Rows(std::get<Json>(list))) shares.push_back(Field(row, "share"));
  return shares;
}

// Every id is checked against this computer's own shares before anything is removed, so one
// unknown id removes nothing. Folder paths are not checked here; the instance judges them.
int Unshare(const Session& session, const Invocation& inv) {
  if (inv.words.empty()) return Report({kExitUsage, "unshare needs at least one ID or FOLDER"});
  auto ip = OwnIp(session);
  if (auto* f = std::get_if<Failure>(&ip)) return Report(*f);
  auto own = SharesOf(session, std::get<std::string>(ip));
  if (auto* f = std::get_if<Failure>(&own)) return Report(*f);
  std::vector<std::string> ids, folders;
  for (const std::string& word : inv.words) {
    // An id is all digits; anything else is the path of a shared folder.
    if (word.find_first_not_of("0123456789") != std::string::npos) {
      std::error_code error;
      folders.push_back(fs::absolute(word, error).lexically_normal().string());
      continue;
    }
    const auto& shares = std::get<std::vector<Json>>(own);
    const bool known = std::any_of(shares.begin(), shares.end(),
                                   [&](const Json& s) { return Text(s, "shareId") == word; });
    if (!known) return Report({kExitBadInput, "no share of this computer has the id " + word});
    ids.push_back(word);
  }
  // Folders are removed first, then every id in one DelShare call.
  for (const std::string& folder : folders) {
    auto removed = session.Call("RemoveShareFolder", Json::array({folder}));
    if (auto* f = std::get_if<Failure>(&removed)) return Report(*f);
  }
  if (!ids.empty()) {
    auto removed = session.Call("DelShare", Json::array({ids}));
    if (auto* f = std::get_if<Failure>(&removed)) return Report(*f);
  }
  if (inv.json) {
    // JSON output repeats the words as given, not the absolute paths that were sent.
    PrintJson(Json(inv.words));
  } else if (!inv.quiet) {
    if (!ids.empty())
      std::printf("stopped sharing %zu file%s\n", ids.size(), ids.size() == 1 ? "" : "s");
    for (const std::string& folder : folders) std::printf("stopped sharing %s\n", folder.c_str());
  }
  return kExitOk;
}

// Without HOST the list is this computer's own, found through its own address.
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
  PrintTable({"ID", "TITLE", "SIZE", "EXPIRES"}, rows, {1});
  return kExitOk;
}

// `velmo hosts add ADDRESS` / `velmo hosts remove ADDRESS`.
int ChangeRememberedHost(const Session& session, const Invocation& inv) {
  // Only reached when words[0] is "add" or "remove", so words[0] always exists for the message.
  if (inv.words.size() != 2)
    return Report({kExitUsage, "hosts " + inv.words[0] + " needs one ADDRESS"});
  // Anything that is not "add" can only be "remove" here, which becomes ForgetHost.
  const bool adding = inv.words[0] == "add";
  const std::string& address = inv.words[1];
  auto done = session.Call(adding ? "AddHost" : "ForgetHost", Json::array({address}));
  if (auto* f = std::get_if<Failure>(&done)) return Report(*f);
  if (inv.json) {
    PrintJson(Json(address));
  } else if (!inv.quiet) {
    std::printf(adding ? "added %s; Velmo asks it again at every start\n" : "forgot %s\n",
                address.c_str());
  }
  return kExitOk;
}

int HostsCommand(const Session& session, const Invocation& inv) {
  if (!inv.words.empty() && (inv.words[0] == "add" || inv.words[0] == "remove"))
    return ChangeRememberedHost(session, inv);
  if (!inv.words.empty())
    return Report({kExitUsage, "hosts takes no arguments, or add ADDRESS, or remove ADDRESS"});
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
    // This computer's row is marked by comparing it with the address GetLocalInfo reports.
    const bool self = Text(h, "ip") == std::get<std::string>(ip);
    rows.push_back(
        {Text(h, "ip"), Text(h, "nick"), Text(h, "shareCount"), self ? "this computer" : ""});
  }
  PrintTable({"ADDRESS", "NAME", "SHARES", ""}, rows, {1});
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
  // The --type values were lowered and dotted by Parse and go to the instance as they are.
  auto rows = SearchOthers(session, inv.words[0], inv.types, ip);
  if (auto* f = std::get_if<Failure>(&rows)) return Report(*f);
  const auto nicks = NickByIp(session);
  const auto& found = std::get<Found>(rows).rows;
  if (inv.json) {
    Json out = Json::array();
    for (const Json& r : found) {
      Json share = Field(r, "share");
      // A host missing from the name map gets an empty "nick" rather than no field.
      share["nick"] = nicks.count(Text(share, "ip")) ? nicks.at(Text(share, "ip")) : "";
      share["status"] = Number(r, "status");
      out.push_back(std::move(share));
    }
    PrintJson(out);
  } else {
    std::vector<std::vector<std::string>> table;
    for (const Json& r : found) {
      const Json& s = Field(r, "share");
      table.push_back({Text(s, "shareId"), Text(s, "title"), HumanSize(Number(s, "size")),
                       HostText(nicks, Text(s, "ip"))});
    }
    if (!found.empty()) PrintTable({"ID", "TITLE", "SIZE", "HOST"}, table, {1, 3});
  }
  // With --json an empty array is printed first, and the command still exits with a bad-input
  // failure.
  if (found.empty()) return Report({kExitBadInput, "no share matches " + inv.words[0]});
  return kExitOk;
}

// The one share `word` names: an id, else the one exact title, else the one word match, else
// the one fuzzy match.
Outcome<Json> PickShare(const Session& session, const std::string& word, const std::string& ip) {
  // Every share of the other hosts (empty text), limited to --host when it is given.
  auto all = SearchOthers(session, "", {}, ip);
  if (auto* f = std::get_if<Failure>(&all)) return *f;
  const auto& rows = std::get<Found>(all).rows;
  // An id match is tried before any title, so a share whose title equals another share's id loses
  // to that id.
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
    // Close matches count only when no title holds every word. One word match and three close ones
    // give that single share.
    if (found.wordMatches > 0) candidates.resize(found.wordMatches);
  }
  if (candidates.empty()) return Failure{kExitBadInput, "no share matches " + word};
  if (candidates.size() > 1) {
    std::string ids;
    // Names at most five ids, then "...": seven candidates read "7 shares match x (ids a, b, c, d,
    // e, ...)".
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
  // Creating a part file in the folder proves it can be written. The error text of that attempt is
  // reported as it stands.
  if (auto probe = platform::PartFile::Create(text); !probe.ok())
    return Failure{kExitBadInput, "cannot write to " + text + ": " + probe.error().text()};
  return text;
}

// Shows one download's progress: a redrawn bar on a terminal, a line every few seconds else.
class ProgressView {
 public:
  // Built quiet for --json as well as --quiet, so JSON output is never mixed with progress.
  ProgressView(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}

  // `bytesPerSecond` and `secondsLeft` as the program sent them (0 and -1: unknown).
  void Show(int64_t done, int64_t size, int64_t bytesPerSecond, int64_t secondsLeft) {
    if (quiet_) return;
    const auto now = std::chrono::steady_clock::now();
    if (terminal_) {
      // "\r" returns to the start of the line and ESC[K erases the rest, so a shorter text leaves
      // nothing of the longer one before it.
      std::printf("\r%s\033[K",
                  ProgressText(done, size, bytesPerSecond, secondsLeft, true).c_str());
      std::fflush(stdout);
      drawn_ = true;
    } else if (now - lastLine_ >= std::chrono::seconds(2)) {
      lastLine_ = now;
      std::printf("%s\n", ProgressText(done, size, bytesPerSecond, secondsLeft, false).c_str());
      std::fflush(stdout);
    }
  }

  // Ends a bar line before other output.
  void Finish() {
    // A newline is printed only after a bar was drawn, so output that is not a terminal gets no
    // blank lines.
    if (drawn_) std::printf("\n");
    drawn_ = false;
  }

 private:
  const bool terminal_;
  const bool quiet_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastLine_{};
};

// The target folder is checked before any share is looked up. The event stream is open before
// DownLoadTo, and the loop follows only events about this share's id until the task leaves the
// queued and downloading states.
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
  // Progress events are matched to this download by this id.
  const int64_t shareId = Number(share, "shareId");

  // Subscribed before the download starts, so that no report of it is missed.
  auto stream = EventStream::Open(session.client().address(), std::chrono::seconds(10));
  // A stream that does not open means the instance is gone, so the exit status is the not-running
  // one whatever the error's kind.
  if (!stream.ok()) return Report({kExitNotRunning, stream.error().text()});
  // Sends the whole share row, the host's address and the folder. The reply is the download
  // record, and its status may already be final.
  auto started = session.Call("DownLoadTo",
                              Json::array({row, Text(share, "ip"), std::get<std::string>(folder)}));
  if (auto* f = std::get_if<Failure>(&started)) return Report(*f);
  Json record = std::get<Json>(started);
  std::string err;

  const bool terminal = platform::OutputIsTerminal();
  ProgressView view(terminal, inv.json || inv.quiet);
  if (!inv.json && !inv.quiet)
    std::printf("%s (%s) from %s -> %s\n", Text(share, "title").c_str(),
                HumanSize(Number(share, "size")).c_str(), Text(share, "ip").c_str(),
                Text(record, "localPath").c_str());
  auto lastNews = std::chrono::steady_clock::now();
  int64_t status = Number(record, "status");
  while (status == common::kStatusQueued || status == common::kStatusDownloading) {
    // Stops the task on the instance and ignores the result of that call. The partial file stays,
    // so the same command can resume it.
    if (interrupted) {
      view.Finish();
      session.Call("DownLoadTaskStop", Json::array({shareId}));
      std::fprintf(stderr, "velmo: stopped; run the same command again to resume\n");
      return kExitInterrupted;
    }
    // Waiting at most 200 ms means the interrupt flag is checked about five times a second even
    // when no event comes.
    std::optional<BridgeEvent> event = stream.value()->Next(std::chrono::milliseconds(200));
    if (!event) {
      if (stream.value()->Ended()) {
        view.Finish();
        return Report({kExitFailed, "velmo stopped before the download ended"});
      }
      // lastNews moves only on events for this share, so progress of other downloads cannot keep a
      // silent one alive.
      if (std::chrono::steady_clock::now() - lastNews > kSilenceLimit) {
        view.Finish();
        return Report({kExitFailed, "velmo reported nothing about the download for 2 minutes"});
      }
      continue;
    }
    // Events of other names, and payloads that are not objects, are skipped.
    if (event->name != protocol::kEventDownloadTask || !event->data.is_object()) continue;
    const Json& history = Field(event->data, "downLoadHistory");
    if (Number(Field(history, "share"), "shareId") != shareId) continue;
    lastNews = std::chrono::steady_clock::now();
    record = history;
    status = Number(record, "status");
    // The error text of the latest event for this share is kept, to explain a failure after the
    // loop.
    err = event->data.contains("err") && event->data["err"].is_string()
              ? event->data["err"].get<std::string>()
              : "";
    // An event without the figures (a program from before they were sent) shows them unknown.
    const int64_t secondsLeft =
        event->data.contains("secondsLeft") ? Number(event->data, "secondsLeft") : -1;
    view.Show(Number(record, "finish"), Number(record, "size"), Number(event->data, "speed"),
              secondsLeft);
  }
  view.Finish();

  const std::string path = Text(record, "localPath");
  std::error_code error;
  // A completed status is trusted only when the file's size on disk equals the record's size.
  const auto onDisk = fs::file_size(path, error);
  const bool complete = status == common::kStatusComplete && !error &&
                        static_cast<int64_t>(onDisk) == Number(record, "size");
  // With --json the final record is printed even on failure, before the failure line on standard
  // error.
  if (inv.json) PrintJson(record);
  if (!complete) {
    std::string why = "download " + StatusWithReason(status, Text(record, "reason"));
    if (!err.empty()) why += ": " + err;
    // A task reported complete whose file has the wrong size, or cannot be read, is reported by
    // its path instead of by its status.
    if (status == common::kStatusComplete) why = path + " is not complete on disk";
    return Report({kExitFailed, why + " (" + HumanSize(Number(record, "finish")) + " of " +
                                    HumanSize(Number(record, "size")) + " in " + path + ")"});
  }
  if (!inv.json && !inv.quiet) std::printf("saved %s\n", path.c_str());
  return kExitOk;
}

int History(const Session& session, const Invocation& inv) {
  if (!inv.words.empty()) return Report({kExitUsage, "history takes no arguments"});
  // Differs from Received's request only in the third argument: 1 here, 0 there.
  auto list = session.Call("GetHistoryList", Json::array({"", Json(), 1, kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return Report(*f);
  const std::vector<Json> rows = Rows(std::get<Json>(list));
  if (inv.json) {
    PrintJson(Json(rows));
    return kExitOk;
  }
  const auto nicks = NickByIp(session);
  std::vector<std::vector<std::string>> table;
  for (const Json& r : rows) {
    // The record's own address; its share's is the same for a download, empty for a received
    // upload's older rows.
    std::string from = Text(r, "ip");
    if (from.empty()) from = Text(Field(r, "share"), "ip");
    table.push_back({Text(r, "title"), StatusWithReason(Number(r, "status"), Text(r, "reason")),
                     HumanSize(Number(r, "finish")) + " / " + HumanSize(Number(r, "size")),
                     HostText(nicks, from), Text(r, "localPath")});
  }
  // The title, source and path columns give up width first.
  PrintTable({"TITLE", "STATUS", "DONE", "FROM", "PATH"}, table, {0, 3, 4});
  return kExitOk;
}

// A record's time as the store keeps it (local wall-clock time), to the minute; "" when unset.
std::string RecordTimeText(const std::string& rfc3339) {
  const std::optional<common::DateTime> time = common::DateTime::FromRfc3339(rfc3339);
  // An unparsable or unset time shows as an empty cell instead of failing the row.
  if (!time || time->empty()) return "";
  // The first 16 characters of the store's text keep the time to the minute.
  return time->ToStoreText().substr(0, 16);
}

// The files that arrived from phones and other hosts, newest first as the instance lists them.
int Received(const Session& session, const Invocation& inv) {
  if (!inv.words.empty()) return Report({kExitUsage, "received takes no arguments"});
  // The same request as History's, with 0 as the third argument.
  auto list = session.Call("GetHistoryList", Json::array({"", Json(), 0, kWholeList, 0}));
  if (auto* f = std::get_if<Failure>(&list)) return Report(*f);
  const std::vector<Json> rows = Rows(std::get<Json>(list));
  if (inv.json) {
    PrintJson(Json(rows));
    return kExitOk;
  }
  const auto nicks = NickByIp(session);
  std::vector<std::vector<std::string>> table;
  for (const Json& r : rows)
    table.push_back({RecordTimeText(Text(r, "createTime")), HostText(nicks, Text(r, "ip")),
                     Text(r, "title"), HumanSize(Number(r, "size")), Text(r, "localPath")});
  // Host, file name and save path give up width first; the time keeps its width.
  PrintTable({"TIME", "FROM", "FILE", "SIZE", "SAVED TO"}, table, {1, 2, 4});
  return kExitOk;
}

// The phone page's link, the same the desktop page's QR code carries, drawn as a QR code too
// when standard output is a terminal (scripts get the link alone, or {"url"} with --json).
int Phone(const Session& session, const Invocation& inv) {
  if (!inv.words.empty()) return Report({kExitUsage, "phone takes no arguments"});
  auto link = session.Call("GetPhoneLink", Json::array());
  if (auto* f = std::get_if<Failure>(&link)) return Report(*f);
  const Json& url = std::get<Json>(link);
  // A reply that is not a string, or is an empty one, exits as failed.
  if (!url.is_string() || url.get<std::string>().empty())
    return Report({kExitFailed, "velmo gave no phone link"});
  if (inv.json) {
    PrintJson(Json{{"url", url}});
    return kExitOk;
  }
  if (platform::OutputIsTerminal()) {
    auto matrix = EncodeQr(url.get<std::string>());
    if (!matrix.ok()) return Report({ExitStatusOf(matrix.error().kind()), matrix.error().text()});
    // A code whose lines wrap cannot be read: a terminal too narrow gets the link alone.
    const size_t codeWidth = static_cast<size_t>(matrix.value().size + 2 * kQrQuietZone);
    // A terminal narrower than the code gets only the explanation and the link.
    if (const size_t columns = OutputWidth(); columns < codeWidth) {
      if (!inv.quiet)
        std::printf(
            "The QR code needs a terminal %zu columns wide (this one has %zu); open this "
            "link on a phone on the same network:\n",
            codeWidth, columns);
    } else {
      std::fputs(DrawQrHalfBlocks(matrix.value()).c_str(), stdout);
      if (!inv.quiet)
        std::printf("Scan the code with a phone on the same network, or open this link:\n");
    }
  }
  // The link is always printed last and alone on its line, even with --quiet, so a script can take
  // the last line.
  std::printf("%s\n", url.get<std::string>().c_str());
  return kExitOk;
}

// `velmo settings [get]` / `velmo settings set KEY VALUE`. The running instance checks the
// value; a count is sent as a number when it reads as one, a folder made absolute here.
int SettingsCommand(const Session& session, const Invocation& inv) {
  // Only "set KEY VALUE" with exactly three words counts as setting; no words, or "get" alone,
  // reads the settings.
  const bool setting = !inv.words.empty() && inv.words[0] == "set";
  const bool getting = inv.words.empty() || (inv.words.size() == 1 && inv.words[0] == "get");
  if (!getting && !(setting && inv.words.size() == 3))
    return Report({kExitUsage, "settings takes get, or set KEY VALUE"});
  // Holds a placeholder until one of the two branches below assigns the reply.
  Outcome<Json> settings = Failure{};
  if (setting) {
    const std::string& key = inv.words[1];
    Json value = inv.words[2];
    // Only downloadRoutine turns a number into a JSON number. For any other key "5" stays a
    // string.
    if (auto number = common::ParseInteger<int64_t>(inv.words[2]);
        number && key == "downloadRoutine")
      value = *number;
    // Any word other than true or false is sent as text, for the instance to refuse.
    if (key == "startAtLogin" && (inv.words[2] == "true" || inv.words[2] == "false"))
      value = inv.words[2] == "true";
    if (key == "adapters") {
      // "eth0,wlan0" names two adapters; "" goes back to every LAN adapter.
      value = Json::array();
      // "eth0,wlan0" gives ["eth0","wlan0"] and "eth0,,wlan0" keeps an empty name between them.
      // "eth0," gives ["eth0"], because the loop ends once start reaches the end.
      for (size_t start = 0; start < inv.words[2].size();) {
        const size_t comma = std::min(inv.words[2].find(',', start), inv.words[2].size());
        value.push_back(inv.words[2].substr(start, comma - start));
        start = comma + 1;
      }
    }
    if (key == "downloadFolder" && !inv.words[2].empty()) {
      std::error_code ignored;
      // A relative folder is resolved against this command's working folder. An empty value is
      // sent as "".
      value = std::filesystem::absolute(inv.words[2], ignored).lexically_normal().string();
    }
    settings = session.Call("SetSettings", Json::array({Json{{key, value}}}));
  } else {
    settings = session.Call("GetSettings", Json::array());
  }
  if (auto* f = std::get_if<Failure>(&settings)) return Report(*f);
  const Json& values = std::get<Json>(settings);
  if (inv.json) {
    PrintJson(values);
  } else if (!setting || !inv.quiet) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, value] : values.items())
      rows.push_back({key, value.is_string() ? value.get<std::string>() : value.dump()});
    PrintTable({"KEY", "VALUE"}, rows, {1});
  }
  return kExitOk;
}

using Runner = int (*)(const Session&, const Invocation&);

// Returns nullptr only for "help"; Main answers that command before it looks up a runner.
Runner RunnerOf(std::string_view command) {
  static const std::map<std::string_view, Runner> kRunners{
      {"share", Share},       {"unshare", Unshare},
      {"shares", Shares},     {"hosts", HostsCommand},
      {"search", Search},     {"get", Get},
      {"history", History},   {"settings", SettingsCommand},
      {"received", Received}, {"phone", Phone}};
  auto it = kRunners.find(command);
  return it == kRunners.end() ? nullptr : it->second;
}

// `velmo help [COMMAND]`: answered without a running instance.
int Help(const Invocation& inv, std::string_view programHelp) {
  if (inv.words.size() > 1) return Report({kExitUsage, "help takes at most one COMMAND"});
  if (inv.words.empty()) {
    std::fputs((std::string(programHelp) + CommandsHelp()).c_str(), stdout);
    return kExitOk;
  }
  // CommandHelp returns "" for an unknown name, which this reports as a usage failure.
  const std::string help = CommandHelp(inv.words[0]);
  if (help.empty())
    return Report({kExitUsage, "unknown command: " + inv.words[0] + " (see velmo help)"});
  std::fputs(help.c_str(), stdout);
  return kExitOk;
}

}  // namespace

// kUnavailable exits as not running, kInvalid and kNotFound as bad input, and every other kind as
// failed.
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
  return FindCommand(word) != nullptr;
}

// The first word that does not start with '-' decides: a command name gives its position, and any
// other word gives none. Only the two-word form of --data-dir has its value skipped.
// ["--json","--data-dir","/d","get","x"] gives 3, while "--" before any command gives none.
std::optional<size_t> CommandIndex(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    if (arg == kDataDirOption.flag) {
      ++i;  // its value
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    if (IsCommand(arg)) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandInfo& c : kCommands) names.push_back(c.name);
  return names;
}

// The global flags come first, then the command's own, each long flag followed by its short one.
// An unknown command gives an empty list.
std::vector<std::string_view> CommandOptions(std::string_view command) {
  std::vector<std::string_view> flags;
  const CommandInfo* info = FindCommand(command);
  if (info == nullptr) return flags;
  auto add = [&](const OptionInfo& o) {
    flags.push_back(o.flag);
    if (!o.shortFlag.empty()) flags.push_back(o.shortFlag);
  };
  for (const OptionInfo& o : kGlobalOptions) add(o);
  for (const OptionInfo* o : info->options)
    if (o != nullptr) add(*o);
  return flags;
}

// Starts with a line such as "Usage: velmo get ID|TEXT [-o DIR] [--host HOST] [options]". The
// command's own options are listed before the global ones.
std::string CommandHelp(std::string_view command) {
  const CommandInfo* info = FindCommand(command);
  if (info == nullptr) return "";
  std::string out = "Usage: " + UsageLine(*info) + " [options]\n\n";
  out += std::string(1, static_cast<char>(info->help[0] - 'a' + 'A')) +
         std::string(info->help.substr(1)) + ".\n\nOptions:\n";
  for (const OptionInfo* o : info->options)
    if (o != nullptr) out += OptionLines(*o);
  for (const OptionInfo& o : kGlobalOptions) out += OptionLines(o);
  return out;
}

// Lists every command with its synopsis and help, then the global options and the exit statuses.
std::string CommandsHelp() {
  std::string out =
      "\nCommands (talk to the Velmo running for the same data folder; velmo help COMMAND or\n"
      "velmo COMMAND --help tells more):\n";
  for (const CommandInfo& c : kCommands)
    out += "  " + UsageLine(c) + "\n      " + std::string(c.help) + "\n";
  out += "\nOptions of every command, before or after its name:\n";
  for (const OptionInfo& o : kGlobalOptions) out += OptionLines(o);
  out +=
      "\nExit status of a command: 0 done, 1 failed (a download that did not complete), 2 usage,\n"
      "3 no Velmo running, 4 bad input (unknown host or id, no match, several matches,\n"
      "a file or folder that cannot be used), 130 interrupted.\n";
  return out;
}

int Main(const std::vector<std::string>& args, const std::vector<std::string>& environment,
         const std::string& programDir, const MainText& text) {
  const std::optional<size_t> commandIndex = CommandIndex(args);
  if (!commandIndex) return Report({kExitUsage, "no command given (see velmo help)"});
  auto parsed = Parse(args, *commandIndex);
  if (auto* f = std::get_if<Failure>(&parsed)) return Report(*f);
  const Invocation& inv = std::get<Invocation>(parsed);

  // --version and --help are answered before any data folder is looked up, so they work with no
  // instance running.
  if (inv.version) {
    std::printf("velmo %s\n", std::string(text.version).c_str());
    return kExitOk;
  }
  if (inv.help) {
    std::fputs(CommandHelp(inv.command).c_str(), stdout);
    return kExitOk;
  }
  if (inv.command == "help") return Help(inv, text.programHelp);

  // A --data-dir argument and the environment both feed the data folder choice.
  auto settings = app::ParseSettings(inv.settingArgs, environment);
  if (!settings.ok()) return Report({kExitUsage, settings.error().text()});
  auto dataDir = platform::ChooseDataDirectory(programDir, settings.value().dataDir);
  if (!dataDir.ok()) return Report({kExitNotRunning, dataDir.error().text()});
  // A missing or malformed ui.url means no instance, so the exit status is the not-running one.
  auto address = ReadBridgeAddress(dataDir.value());
  if (!address.ok()) return Report({kExitNotRunning, address.error().text()});

  // The handlers are installed only once a command is about to talk to the instance. They only set
  // the flag, which Get polls.
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  // Ignoring SIGPIPE means that writing to a closed pipe, such as output piped to head, fails as a
  // write error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every command except help has a runner, and Main has already answered help, so the pointer
  // here is never null.
  return RunnerOf(inv.command)(Session(BridgeClient(address.value())), inv);
}

}  // namespace cli
