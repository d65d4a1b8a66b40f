// Figures of the statistics page and the names and addresses of the About and FAQ pages.
import { describe, expect, it } from 'vitest'
import { formatSavedTime } from '../../src/views/settings/stats/stats-logic.js'
import { todaySeconds, usageTotals } from '../../src/utils/usage.js'
import { dailyImageUrl, logExportName, utcDay } from '../../src/views/settings/about/about-logic.js'
import { CHANGELOG } from '../../src/views/settings/about/changelog.js'
import { endpointUrl, normaliseStatus, shownPort } from '../../src/views/settings/ai/mcp-logic.js'

describe('saved time', () => {
  const zh = (k) => ({ 'stats.hours': '时', 'stats.minutes': '分' })[k]
  const en = (k) => ({ 'stats.hours': 'h', 'stats.minutes': 'm' })[k]
  it.each([
    [29, '0时0分'],
    [30, '0时1分'],
    [3659, '1时1分'],
    [7170, '2时0分'],
    [7500, '2时5分'],
    [-100, '0时0分'],
    [undefined, '0时0分'],
    ['600', '0时0分'],
    [NaN, '0时0分'],
  ])('%j s reads %s', (seconds, text) => {
    expect(formatSavedTime(seconds, zh)).toBe(text)
  })

  it('uses the language units', () => {
    expect(formatSavedTime(7500, en)).toBe('2h5m')
  })
})

describe('usage answer', () => {
  it('reads the totals of the counters file shape', () => {
    const answer = {
      totals: { time_saved_sec: 6.6000000000000005, total_chars: 1234567, corrections: 3 },
      today: { date: '2026-12-17', time_saved_sec: 2.2, total_chars: 7, corrections: 1 },
    }
    expect(usageTotals(answer)).toEqual({ seconds: 6.6000000000000005, chars: 1234567, corrections: 3 })
  })

  it('reads the flat event shape and zeros for what is missing', () => {
    expect(usageTotals({ total_sec: 60, total_chars: 10, total_corrections: 2, today_sec: 1 })).toEqual({ seconds: 60, chars: 10, corrections: 2 })
    expect(usageTotals({ totals: {} })).toEqual({ seconds: 0, chars: 0, corrections: 0 })
    expect(usageTotals(null)).toEqual({ seconds: 0, chars: 0, corrections: 0 })
  })

  it('reads today in both shapes', () => {
    expect(todaySeconds({ totals: {}, today: { date: '2026-12-17', time_saved_sec: 2.2 } })).toBe(2.2)
    expect(todaySeconds({ today_sec: 600 })).toBe(600)
    expect(todaySeconds({ today: { date: '2026-12-17' } })).toBeNull()
    expect(todaySeconds(undefined)).toBeNull()
  })
})

describe('about', () => {
  it('names the log export with the local date and time', () => {
    expect(logExportName(new Date(2026, 10, 3, 9, 5, 1))).toBe('quorvel-log-20261103-090501.log')
  })

  it('fetches the group image again each UTC day', () => {
    expect(utcDay(new Date(Date.UTC(2026, 0, 2, 23, 59)))).toBe('2026-01-02')
    expect(dailyImageUrl('https://example.com/qr.png?v=2', '2026-01-02')).toBe('https://example.com/qr.png?v=2&d=2026-01-02')
  })

  it('keeps 25 releases, newest first, each line of a known kind', () => {
    expect(CHANGELOG).toHaveLength(25)
    expect(CHANGELOG.slice(0, 3).map((e) => e.version)).toEqual(['v1.6.2', 'v1.6.1', 'v1.6.0'])
    expect(CHANGELOG.at(-1)).toMatchObject({ version: 'v1.0.0', date: '2025-11-12' })
    const dates = CHANGELOG.map((e) => e.date)
    expect([...dates].sort().reverse()).toEqual(dates)
    for (const e of CHANGELOG.slice(0, -1)) for (const line of e.changes) expect(line).toMatch(/^(新增|优化|修复)：/)
  })
})

describe('MCP address', () => {
  it.each([
    [{ port: 36100 }, 36100],
    [{ port: 0 }, 36058],
    [{}, 36058],
    [null, 36058],
  ])('%j shows port %i', (status, port) => {
    expect(shownPort(status)).toBe(port)
  })

  it('points at the loopback endpoint', () => {
    expect(endpointUrl(36058)).toBe('http://127.0.0.1:36058/message')
    expect(normaliseStatus({ running: true, port: 1, error: '' })).toEqual({ running: true, port: 1, error: null })
  })
})
