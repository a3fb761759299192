// This computer's entry as the frame shows it: filled from Init, read by the sidebar and pages.
import { reactive } from 'vue'

export const localHost = reactive({
  ip: '',
  nick: '',
  shareCount: '0',
})

export function setLocalHost({ ip, nick, shareCount }) {
  localHost.ip = String(ip ?? '')
  localHost.nick = String(nick ?? '')
  localHost.shareCount = String(shareCount ?? '0')
}
