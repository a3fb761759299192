// Folders shared as a whole: every plain file inside, sub-folders included (hidden files and
// folders and symbolic links left out), shared as ordinary shares and kept in step with the
// folder while the program runs — files added, removed or changed there are shared, withdrawn
// or shared again (a changed file gets a new share id, as peers cannot tell a changed file from
// its old share otherwise). The folders are remembered in the store's settings; each start
// looks at them again. Peers hear of it all through the usual share messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_registry.h"
#include "base/result.h"
#include "common/records.h"

namespace platform {
class FolderWatch;
}

namespace app {

class App;
class ShareCommands;

// Error texts.
inline constexpr std::string_view kNotAFolder = "不是文件夹：";
inline constexpr std::string_view kNotSharedFolder = "该文件夹未共享：";

// The plain files under `folder` that a folder share shares, in a stable order: hidden names
// and whatever is under them, symbolic links and anything that is not a plain file are left
// out; unreadable sub-folders are passed over.
std::vector<std::string> FilesToShare(const std::string& folder);

class FolderShares {
 public:
  // `quiet`: how long a folder must stay unchanged before it is looked at again.
  FolderShares(App& app, ShareCommands& shares,
               std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
  ~FolderShares();  // stops watching before the members go
  FolderShares(const FolderShares&) = delete;
  FolderShares& operator=(const FolderShares&) = delete;

  void Register(CommandRegistry& bridge);

  // Looks again at every remembered folder and watches it. Init calls it, once this host has
  // its registry entry; calling it again is harmless.
  void Start();
  // Shares `folder` (absolute): its files as they are now, and later ones. A folder inside one
  // already shared adds nothing new. Refused before anything changes when it is not a folder
  // or when its files would take this host past its share cap. Returns this host's shares of
  // the folder's files.
  base::Result<std::vector<common::Share>> AddFolder(const std::string& folder);
  // Stops sharing `folder` and every file of it that it shares.
  base::Error RemoveFolder(const std::string& folder);
  std::vector<std::string> Folders() const;
  // Brings the shares of `folder`'s files in step with the folder as it is now.
  base::Error Reconcile(const std::string& folder);

 private:
  std::vector<common::Share> SharesUnder(const std::string& folder);

  App& app_;
  ShareCommands& shares_;
  std::unique_ptr<platform::FolderWatch> watch_;
};

}  // namespace app
