import { beforeEach, describe, expect, it, vi } from 'vitest'

const calls = vi.hoisted(() => ({ quit: vi.fn() }))
vi.mock('../runtime.js', () => ({ App: { Quit: calls.quit } }))

import { quitProgram, quitState } from '../quit.js'

describe('quitting from the page', () => {
  beforeEach(() => {
    quitState.quit = false
    calls.quit.mockReset()
  })

  // The program may end before its answer arrives: an answer and a cut connection alike leave
  // the page saying it has quit.
  it.each([
    ['answered', () => Promise.resolve(null)],
    ['cut off', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('asks the program once and covers the page when the call is %s', async (_name, reply) => {
    calls.quit.mockImplementation(reply)
    expect(quitState.quit).toBe(false)
    await quitProgram()
    expect(calls.quit).toHaveBeenCalledTimes(1)
    expect(quitState.quit).toBe(true)
  })
})
