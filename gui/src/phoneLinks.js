// The phone links the program gives for the QR panel, one per address this computer is reached
// at (adapter by adapter, its own address first): what the panel offers and which one it shows.

// The program's list as choices {adapter, ip, link}; entries without a link are left out.
export function phoneChoices(list) {
  if (!Array.isArray(list)) return []
  return list
    .filter((entry) => entry && entry.link && entry.ip)
    .map((entry) => ({ adapter: String(entry.adapter ?? ''), ip: String(entry.ip), link: String(entry.link) }))
}

// How a choice is named in the selector: its adapter and address ("eth0 · 10.0.0.5"), the
// address alone when the program names no adapter.
export function choiceLabel(choice) {
  return choice.adapter ? `${choice.adapter} · ${choice.ip}` : choice.ip
}

// The address to show: the one shown before while it is still offered (a refreshed list keeps
// the user's choice), else the first; '' when there is none.
export function chosenAddress(choices, previous) {
  if (previous && choices.some((choice) => choice.ip === previous)) return previous
  return choices[0]?.ip ?? ''
}
