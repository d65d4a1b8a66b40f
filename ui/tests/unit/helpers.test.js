// Small pure helpers: the indicator's bars and timer, the widget's download figures, and the
// HTML cleaner every outside text goes through.
import { describe, expect, it } from 'vitest'
import { levelBars, timerText } from '../../src/floating/indicator.js'
import { displayHotkey, downloadFraction, megabytes } from '../../src/views/widget/widget-logic.js'
import { sanitizeHtml } from '../../src/utils/sanitize.js'
import { windowFromQuery } from '../../src/routing.js'

describe('floating indicator', () => {
  it.each([
    [1, ['9.2', '12.0', '10.6', '8.4'], '1.00'],
    [0.5, ['7.9', '10.1', '9.0', '7.3'], '0.92'],
    [0, ['4.0', '4.0', '4.0', '4.0'], '0.65'],
    [2, ['9.2', '12.0', '10.6', '8.4'], '1.00'],
    [-1, ['4.0', '4.0', '4.0', '4.0'], '0.65'],
    ['loud', ['4.0', '4.0', '4.0', '4.0'], '0.65'],
    [undefined, ['4.0', '4.0', '4.0', '4.0'], '0.65'],
  ])('level %j gives bars %j at opacity %s', (level, heights, opacity) => {
    const bars = levelBars(level)
    expect(bars.map((b) => b.height)).toEqual(heights)
    expect(new Set(bars.map((b) => b.opacity))).toEqual(new Set([opacity]))
  })

  it.each([
    [0, '00:00'],
    [7.9, '00:07'],
    [61, '01:01'],
    [750, '12:30'],
    [3600, '60:00'],
    [6000, '100:00'],
    [-5, '00:00'],
  ])('%s s reads %s', (seconds, text) => expect(timerText(seconds)).toBe(text))
})

describe('widget figures', () => {
  it('shows 12/84 MB and 14 % for 12,582,912 of 88,080,384 bytes', () => {
    expect(`${megabytes(12582912)}/${megabytes(88080384)}`).toBe('12/84')
    expect(Math.round(downloadFraction(12582912, 88080384) * 100)).toBe(14)
    expect(downloadFraction(5, 0)).toBe(0)
    expect(downloadFraction(9, 4)).toBe(1)
  })

  it.each([
    ['AltLeft', 'Left Option'],
    ['AltRight', 'Right Option'],
    ['Alt+ArrowLeft', 'Alt+ArrowLeft'],
    ['constructor', 'constructor'],
  ])('hotkey %s shows as %s', (hotkey, shown) => expect(displayHotkey(hotkey)).toBe(shown))
})

describe('windowFromQuery', () => {
  it.each([
    ['?window=onboarding', 'onboarding'],
    ['?window=widget', 'widget'],
    ['?window=main', 'settings'],
    ['', 'settings'],
  ])('%s routes to %s', (search, view) => expect(windowFromQuery({ search })).toBe(view))
  it('routes a page without a location to settings', () => expect(windowFromQuery(null)).toBe('settings'))
})

describe('sanitizeHtml', () => {
  it('drops scripts, handlers and script URLs, and opens links outside', () => {
    const html = sanitizeHtml(
      '<h2>Title</h2><script>alert(1)</script><img src="x" onerror="alert(2)">' +
        '<a href="javascript:alert(3)">bad</a><a href="https://example.org/">ok</a>' +
        '<p style="position:fixed">text</p><iframe src="https://example.org"></iframe>',
    )
    const doc = new DOMParser().parseFromString(html, 'text/html')
    expect(doc.querySelector('script, iframe, [onerror], [style]')).toBeNull()
    expect(doc.querySelector('h2').textContent).toBe('Title')
    const links = [...doc.querySelectorAll('a')]
    expect(links[0].hasAttribute('href')).toBe(false)
    expect(links[1].getAttribute('href')).toBe('https://example.org/')
    expect(links[1].getAttribute('target')).toBe('_blank')
    expect(links[1].getAttribute('rel')).toBe('noopener noreferrer')
    expect(sanitizeHtml(null)).toBe('')
  })
})
