// What the dictionary and proper-noun editors show and what their Save sends.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  dictionaryExportName,
  firstPath,
  hotwordsApply,
  hotwordsExportName,
  hotwordsForDisplay,
  normaliseHotwords,
  ruleCount,
  rowsFromConfig,
  rulesFromRows,
  swallowsEnter,
} from '../../src/views/settings/dictionary/dictionary-logic.js'

describe('replacement dictionary', () => {
  it('shows one empty row for nothing stored, and rows in stored order', () => {
    expect(rowsFromConfig({ replace_map: {}, replace_rules: [] })).toEqual([{ wrong: '', correct: '' }])
    expect(rowsFromConfig(undefined)).toEqual([{ wrong: '', correct: '' }])
    expect(rowsFromConfig({ replace_rules: [['因位', '因为'], ['在见', null], 'junk', [3, 'x']] })).toEqual([
      { wrong: '因位', correct: '因为' },
      { wrong: '在见', correct: '' },
    ])
  })

  it.each([
    ['unchanged empty row', [{ wrong: '', correct: '' }], []],
    ['trimmed keys merge, lower value wins, first place kept', [
      { wrong: ' 因位', correct: 'a' },
      { wrong: '其它', correct: 'b' },
      { wrong: '因位  ', correct: 'c' },
    ], [['因位', 'c'], ['其它', 'b']]],
    ['blank key dropped even with a replacement', [{ wrong: '   ', correct: '孤儿' }, { wrong: 'x', correct: 'y' }], [['x', 'y']]],
    ['values kept as typed, line breaks included', [{ wrong: 'k', correct: ' 第一行\n第二行 ' }], [['k', ' 第一行\n第二行 ']]],
    ['object-unsafe keys stay in place', [
      { wrong: 'z', correct: '1' },
      { wrong: '__proto__', correct: 'p' },
      { wrong: '10', correct: 'ten' },
      { wrong: '2', correct: 'two' },
      { wrong: 'constructor', correct: 'c' },
    ], [['z', '1'], ['__proto__', 'p'], ['10', 'ten'], ['2', 'two'], ['constructor', 'c']]],
  ])('%s', (_, rows, rules) => {
    expect(rulesFromRows(rows)).toEqual(rules)
  })

  it('counts rules with a recognised text', () => {
    expect(ruleCount([{ wrong: ' ' }, { wrong: 'a' }, { wrong: 'b', correct: '' }])).toBe(2)
  })

  it.each([
    [{ key: 'Enter' }, true],
    [{ key: 'Enter', shiftKey: true }, false],
    [{ key: 'Enter', isComposing: true }, false],
    [{ key: 'Enter', keyCode: 229 }, false],
    [{ key: 'a' }, false],
  ])('Enter %j is swallowed: %s', (event, swallowed) => {
    expect(swallowsEnter(event)).toBe(swallowed)
  })
})

describe('proper nouns', () => {
  // Only the contextual Paraformer biases towards hotwords; every other model, or none, leaves them unused.
  it.each([
    ['ParaformerChineseContextual', true],
    ['ParaformerChinese', false],
    ['ParaformerEnglish', false],
    ['SenseVoiceSmall', false],
    ['FunAsrNano', false],
    ['Qwen3Asr1_7B', false],
    [null, false],
    [undefined, true],
  ])('hotwords apply with %s: %s', (model, applies) => {
    expect(hotwordsApply(model)).toBe(applies)
  })

  it('shows two empty cells for an empty list', () => {
    expect(hotwordsForDisplay([])).toEqual(['', ''])
    expect(hotwordsForDisplay(null)).toEqual(['', ''])
    expect(hotwordsForDisplay(['a'])).toEqual(['a'])
  })

  it.each([
    ['trim, drop empties, de-duplicate in order', ['Kubernetes', ' Kubernetes ', '', 'TensorFlow', 'Kubernetes'], { words: ['Kubernetes', 'TensorFlow'] }],
    ['exactly 20 accepted', ['一二三四五六七八九十一二三四五六七八九十'], { words: ['一二三四五六七八九十一二三四五六七八九十'] }],
    ['21 blocks with its first 10 characters', ['ok', 'abcdefghijklmnopqrstu'], { tooLong: 'abcdefghij...' }],
    ['length counted after trimming', ['  abcdefghijklmnopqrst  '], { words: ['abcdefghijklmnopqrst'] }],
    ['nothing to save', ['', '  '], { words: [] }],
  ])('%s', (_, list, expected) => {
    expect(normaliseHotwords(list)).toEqual(expected)
  })
})

describe('files', () => {
  it('names exports with the local time stamp', () => {
    const at = new Date(2026, 0, 5, 7, 8, 9)
    expect(dictionaryExportName(at)).toBe('quorvel-replace-dict-20260105-070809.json')
    expect(hotwordsExportName(at)).toBe('quorvel-hotwords-20260105-070809.txt')
  })

  it('takes the first path of a dialog answer', () => {
    expect(firstPath(null)).toBeNull()
    expect(firstPath('/a.json')).toBe('/a.json')
    expect(firstPath(['/a.json', '/b.json'])).toBe('/a.json')
    expect(firstPath([])).toBeNull()
  })
})

describe('DictionarySettings', () => {
  // jsdom has no layout: the rows' autogrow only needs the observer to exist.
  beforeEach(() =>
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        disconnect() {}
      },
    ),
  )
  afterEach(() => vi.unstubAllGlobals())

  // A large dictionary loads for a while: the page shows it is busy, and nothing can save the
  // empty list it shows meanwhile over the stored rules.
  it('is busy and saves nothing until the stored rules have loaded', async () => {
    const { installFakeBridge, mountView, settle } = await import('./mount.js')
    const { default: DictionarySettings } = await import('../../src/views/settings/dictionary/DictionarySettings.vue')
    const fake = await installFakeBridge('settings')
    let answer
    fake.handle('get_postprocess_config', () => new Promise((resolve) => (answer = resolve)))
    const view = mountView(DictionarySettings)
    await settle()
    expect(view.$('.rows').getAttribute('aria-busy')).toBe('true')
    expect(view.$('.save-btn').disabled).toBe(true)
    expect(view.$('.import-btn').disabled).toBe(true)
    answer({ replace_map: { 因位: '因为' }, replace_rules: [['因位', '因为']] })
    await settle()
    expect(view.$('.rows').getAttribute('aria-busy')).toBe('false')
    expect(view.$('.save-btn').disabled).toBe(false)
    expect(view.$('.wrong-input').value).toBe('因位')
    view.unmount()
  })
})
