// The media page's pure parts: subtitles, drops, export names, the AI time-out and the summary
// renderer's handling of hostile Markdown.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  dropChoice,
  exportDefaultName,
  isCancelled,
  isSrtPath,
  parseTimeoutSeconds,
  summaryDescription,
  timeoutSecondsFromMs,
  toSrt,
  withTimeout,
} from '../../src/views/settings/transcribe/media-logic.js'
import { renderMarkdown } from '../../src/utils/markdown.js'
import { pathsFromUriList } from '../../src/shell/page-drops.js'

describe('SRT', () => {
  it('matches the golden file', () => {
    const segments = [
      { startMs: 0, endMs: 1500, text: '你好世界。' },
      { startMs: 3723004, endMs: 3725000, text: '第二句。。' },
      { startMs: 360000999, endMs: 360001000, text: 'last line' },
    ]
    expect(toSrt(segments)).toBe(readFileSync(join(__dirname, 'fixtures/transcript.srt'), 'utf8'))
  })

  it('is empty without segments', () => {
    expect(toSrt([])).toBe('')
  })
})

describe('export', () => {
  it.each([
    ['clip.mp3', 'clip.srt'],
    ['talk.final.wav', 'talk.final.srt'],
    ['noext', 'noext.srt'],
    ['.hidden', '.hidden.srt'],
    [undefined, 'transcription.srt'],
  ])('%s suggests %s', (name, expected) => {
    expect(exportDefaultName(name)).toBe(expected)
  })

  it.each([
    ['/tmp/a.srt', true],
    ['/tmp/A.SRT', true],
    ['/tmp/a.txt', false],
    ['/tmp/srt', false],
  ])('%s is SRT: %s', (path, srt) => {
    expect(isSrtPath(path)).toBe(srt)
  })
})

describe('drop', () => {
  const formats = ['wav', 'mp3', 'flac']
  it.each([
    [[], null],
    [['/a/b/talk.WAV', '/a/c.mp3'], { path: '/a/b/talk.WAV', name: 'talk.WAV' }],
    [['C:\\media\\song.mp3'], { path: 'C:\\media\\song.mp3', name: 'song.mp3' }],
    [['/a/clip.OPUS'], { unsupported: '.opus' }],
    [['/a/README'], { unsupported: '.readme' }],
  ])('%j gives %j', (paths, expected) => {
    expect(dropChoice(paths, formats)).toEqual(expected)
  })
})

describe('dropped URIs', () => {
  it('keeps the local paths of file URIs only', () => {
    const list = [
      '# dragged from the file manager',
      'file:///home/u/%E5%BD%95%E9%9F%B3/a%20b.wav',
      'file://localhost/tmp/c.mp3',
      'https://example.com/d.mp3',
      'file://otherhost/share/e.wav',
      'file:///bad%E0%A4%A.wav',
      '',
    ].join('\r\n')
    expect(pathsFromUriList(list)).toEqual(['/home/u/录音/a b.wav', '/tmp/c.mp3'])
    expect(pathsFromUriList(undefined)).toEqual([])
  })
})

describe('AI time-out', () => {
  it.each([
    [undefined, 60],
    ['30000', 60],
    [0, 60],
    [-5, 60],
    [250, 1],
    [1499, 1],
    [1500, 2],
    [90000, 90],
    [900000, 600],
  ])('stored %j ms shows %i s', (ms, seconds) => {
    expect(timeoutSecondsFromMs(ms)).toBe(seconds)
  })

  it.each([
    ['30', 30],
    ['  30 ', 30],
    ['1', 1],
    ['600', 600],
    ['12.5', null],
    ['0', null],
    ['601', null],
    ['   ', null],
    ['1e2', null],
    ['-3', null],
  ])('field %j gives %j', (text, seconds) => {
    expect(parseTimeoutSeconds(text)).toBe(seconds)
  })

  it('writes the settings back only when the time-out changed, creating `global`', () => {
    const stored = { global: { enabled: true, timeout_ms: 30000 }, prompts: [] }
    expect(withTimeout(stored, 30)).toEqual({ settings: stored, changed: false })
    const changed = withTimeout(stored, 45)
    expect(changed.changed).toBe(true)
    expect(changed.settings).toEqual({ global: { enabled: true, timeout_ms: 45000 }, prompts: [] })
    expect(stored.global.timeout_ms).toBe(30000)
    expect(withTimeout({ global: 'x' }, 10).settings.global).toEqual({ timeout_ms: 10000 })
    expect(() => withTimeout(null, 10)).toThrow()
    expect(() => withTimeout([], 10)).toThrow()
  })
})

describe('summary request', () => {
  const t = (key, p) => ({ 'transcribe.video': '视频', 'transcribe.recording': '录音' })[key] ?? `这是一个关于${p.desc}的${p.type}`
  it('describes the media', () => {
    expect(summaryDescription(t, '  ', 'video')).toBe('视频')
    expect(summaryDescription(t, ' 产品会议 ', 'recording')).toBe('这是一个关于产品会议的录音')
  })

  it('recognises the answer to a stop', () => {
    expect(isCancelled({ code: 0, errorKey: 'error.unknown', message: '转录已取消' })).toBe(true)
    expect(isCancelled('转录已取消')).toBe(true)
    expect(isCancelled({ errorKey: 'error.transcribe.process_failed', message: '失败' })).toBe(false)
  })
})

describe('summary Markdown', () => {
  it('keeps the structure of GitHub-flavoured Markdown', () => {
    const html = renderMarkdown('# 标题\n\n- 一\n- 二\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n第一行\n第二行')
    expect(html).toContain('<h1>标题</h1>')
    expect(html).toContain('<li>一</li>')
    expect(html).toContain('<table>')
    expect(html).not.toContain('<br>')
  })

  it.each([
    ['<script>window.__pwned = 1</script>', /<script/i],
    ['<img src=x onerror="window.__pwned=1">', /onerror/i],
    ['[click](javascript:window.__pwned=1)', /javascript:/i],
    ['<a href="JaVaScRiPt:alert(1)">x</a>', /javascript:/i],
    ['<svg><script>alert(1)</script></svg>', /<script/i],
    ['<iframe src="https://example.com"></iframe>', /<iframe/i],
    ['<div style="background:url(javascript:alert(1))">x</div>', /javascript:|style=/i],
    ['<form action="https://x"><input name=a></form>', /<form|<input/i],
  ])('removes active content of %s', (markdown, forbidden) => {
    const html = renderMarkdown(markdown)
    expect(html).not.toMatch(forbidden)
  })

  it('sends links to a new browsing context without the opener', () => {
    expect(renderMarkdown('[site](https://example.com)')).toBe(
      '<p><a href="https://example.com" target="_blank" rel="noopener noreferrer">site</a></p>\n',
    )
  })
})
