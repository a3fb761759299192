// The bridge of this page, installed on the window once. Components import from here.
import { installBridge } from './bridge.js'

export const bridge = installBridge(window)
export const App = bridge.App
export const { EventsOn, EventsOff } = bridge
