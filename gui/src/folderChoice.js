// Lets a view ask the page's file picker for a folder, without the program: the picker lists
// folders as it does for the program's dialogs and hands back the folder it shows when the user
// confirms. The picker registers itself once it is mounted.

let chooser = null

export function setFolderChooser(choose) {
  chooser = choose
  return () => {
    if (chooser === choose) chooser = null
  }
}

// Resolves with the chosen folder, or null when the user cancels (or no picker is on the page).
export function chooseFolder(start) {
  return chooser ? chooser(String(start ?? '')) : Promise.resolve(null)
}
