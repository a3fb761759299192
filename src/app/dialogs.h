// The file dialogs that page commands open (add a share, choose where a download goes). The
// native window implements them with GTK choosers; in browser mode the bridge asks the page to
// show its own picker (PageDialogs in bridge.h).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace app {

// The error text of a dialog that the user closed without choosing. It reaches the desktop page
// as is (scripts may still look for it), and the page shows no error box for it: the page tells
// it by its kind, kCanceled.
inline constexpr const char* kDialogCanceled = "dialog canceled";

// The error of a dialog closed without a choice: kCanceled, text kDialogCanceled.
inline base::Error DialogCanceled() {
  return base::Error(base::ErrorKind::kCanceled, kDialogCanceled);
}

// Both calls block the calling command thread until the user has answered; implementations are
// safe to call from several command threads at once. All paths are absolute.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Lets the user pick one or more existing files, starting in `initialDir` (may be empty).
  // On success the list is never empty.
  virtual base::Result<std::vector<std::string>> OpenFiles(const std::string& initialDir) = 0;
  // Lets the user choose where to save a file; `proposedPath` is the suggested folder + name.
  virtual base::Result<std::string> SaveFile(const std::string& proposedPath) = 0;
  // For the close hook: every dialog still open answers DialogCanceled() at once, and so does
  // every later call. Any thread; does not wait for the dialogs to leave the screen. Not
  // reversible.
  virtual void CancelAll() = 0;
};

}  // namespace app
