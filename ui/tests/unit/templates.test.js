// Rows of the prompt template manager: drafts, rebinding after a save, test runs and labels.
import { describe, expect, it } from 'vitest'
import {
  addRow,
  beginTest,
  closeRow,
  createTemplateState,
  finishTest,
  newMeta,
  newRowId,
  openRow,
  platformKind,
  rebindSaved,
  rowsOf,
  saveRequest,
  shortcutLabel,
} from '../../src/views/settings/ai/template-logic.js'

const stored = (id, extra = {}) => ({ id, name: id, content: 'c', shortcut: null, provider_id: null, model_id: null, timeout_ms: 5000, is_builtin: false, ...extra })

describe('rows', () => {
  it('puts new rows first, most recent first, and shows drafts over stored values', () => {
    const s = createTemplateState()
    s.templates = [stored('prompt_1'), stored('prompt_2')]
    addRow(s, 'draft:new:1aaaaa')
    addRow(s, 'draft:new:2bbbbb')
    openRow(s, 'prompt_2')
    s.drafts.prompt_2.name = 'edited'
    expect(rowsOf(s).map((r) => [r.id, r.kind, r.display.name])).toEqual([
      ['draft:new:2bbbbb', 'new', ''],
      ['draft:new:1aaaaa', 'new', ''],
      ['prompt_1', 'existing', 'prompt_1'],
      ['prompt_2', 'existing', 'edited'],
    ])
  })

  it('drafts a stored template with 5000 ms for a missing time-out', () => {
    const s = createTemplateState()
    s.templates = [{ ...stored('prompt_1', { shortcut: 'AltLeft' }), timeout_ms: undefined }]
    openRow(s, 'prompt_1')
    expect(s.drafts.prompt_1).toMatchObject({ shortcut: 'AltLeft', timeout_ms: 5000 })
    expect(s.metas.prompt_1).toEqual(newMeta('existing', 'prompt_1'))
  })

  it('discards unsaved edits when a card closes; a new row leaves the list', () => {
    const s = createTemplateState()
    s.templates = [stored('prompt_1')]
    openRow(s, 'prompt_1')
    s.drafts.prompt_1.name = 'changed'
    closeRow(s, 'prompt_1')
    openRow(s, 'prompt_1')
    expect(s.drafts.prompt_1.name).toBe('prompt_1')
    const id = addRow(s)
    closeRow(s, id)
    expect(rowsOf(s).map((r) => r.id)).toEqual(['prompt_1'])
  })

  it('makes temporary ids of the time and five base-36 characters', () => {
    let i = 0
    const id = newRowId(1700000000000, () => [0.5, 0.99, 0, 0.1, 0.75][i++])
    expect(id).toBe('draft:new:1700000000000iz03r')
    expect(newRowId()).toMatch(/^draft:new:[0-9]{13}[0-9a-z]{5}$/)
  })
})

describe('rebinding after a save', () => {
  it('replaces a saved new row by the stored template row, still open, with the stored values', () => {
    const s = createTemplateState()
    s.templates = [stored('prompt_1')]
    const id = addRow(s, 'draft:new:9xxxxx')
    Object.assign(s.drafts[id], { name: '翻译', content: 'translate', shortcut: 'AltRight' })
    s.metas[id].saving = true
    const created = stored('prompt_9', { name: '翻译', content: 'translate', shortcut: 'AltRight' })
    rebindSaved(s, id, created, [stored('prompt_1'), created])
    expect(rowsOf(s).map((r) => [r.id, r.kind])).toEqual([
      ['prompt_1', 'existing'],
      ['prompt_9', 'existing'],
    ])
    expect(s.drafts[id]).toBeUndefined()
    expect(s.metas[id]).toBeUndefined()
    expect(s.expanded.has('prompt_9')).toBe(true)
    expect(s.drafts.prompt_9).toMatchObject({ name: '翻译', shortcut: 'AltRight' })
    expect(s.metas.prompt_9).toEqual(newMeta('existing', 'prompt_9'))
  })

  it('refreshes an existing row with what was stored and keeps a closed row closed', () => {
    const s = createTemplateState()
    s.templates = [stored('prompt_1')]
    openRow(s, 'prompt_1')
    s.drafts.prompt_1.name = 'typed'
    s.metas.prompt_1.testStatus = 'success'
    const saved = stored('prompt_1', { name: 'normalised' })
    rebindSaved(s, 'prompt_1', saved, [saved])
    expect(s.drafts.prompt_1.name).toBe('normalised')
    expect(s.metas.prompt_1.testStatus).toBe('idle')
    expect(s.expanded.has('prompt_1')).toBe(true)

    s.expanded.delete('prompt_1')
    rebindSaved(s, 'prompt_1', saved, [saved])
    expect(s.expanded.has('prompt_1')).toBe(false)
  })

  it('sends the draft as drafted, with the id only on update', () => {
    const draft = { name: 'n', content: 'c', shortcut: null, provider_id: 'p', model_id: null, timeout_ms: 999999, is_builtin: true }
    expect(saveRequest(draft)).toEqual({ name: 'n', content: 'c', shortcut: null, provider_id: 'p', model_id: null, timeout_ms: 999999 })
    expect(saveRequest(draft, 'prompt_1')).toEqual({ id: 'prompt_1', name: 'n', content: 'c', shortcut: null, provider_id: 'p', model_id: null, timeout_ms: 999999 })
  })
})

describe('key tests', () => {
  it('lets only the latest run set the status', () => {
    const meta = newMeta('existing', 'prompt_1')
    const first = beginTest(meta)
    const second = beginTest(meta)
    expect(meta.testStatus).toBe('loading')
    expect(finishTest(meta, second, false)).toBe(true)
    expect(finishTest(meta, first, true)).toBe(false)
    expect(meta.testStatus).toBe('error')
    expect(meta.lastTestSeq).toBe(2)
  })
})

describe('shortcut labels', () => {
  const t = (k) => ({ 'settings.shortcut_left': '左', 'settings.shortcut_right': '右' })[k]
  it.each([
    ['AltLeft', 'macos', '左 ⌥ Option'],
    ['AltRight', 'other', '右 Alt'],
    ['Alt', 'macos', '⌥ Option'],
    ['Alt', 'windows', 'Alt'],
    ['shift+control+KeyK', 'other', 'Shift+Ctrl+K'],
    [null, 'other', ''],
  ])('%s on %s reads %s', (value, platform, label) => {
    expect(shortcutLabel(value, platform, t)).toBe(label)
  })

  it.each([
    ['Win32', 'windows'],
    ['MacIntel', 'macos'],
    ['macOS', 'macos'],
    ['Linux x86_64', 'other'],
    ['', 'other'],
  ])('platform %s is %s', (p, kind) => {
    expect(platformKind(p)).toBe(kind)
  })
})

describe('AIPromptTemplateManager', () => {
  // The list waits on the database (locked by another program for seconds): meanwhile the page
  // says it is loading, not that there are no templates.
  it('shows it is loading, not an empty list, until the templates arrive', async () => {
    const { installFakeBridge, mountView, settle } = await import('./mount.js')
    const { default: AIPromptTemplateManager } = await import('../../src/views/settings/ai/AIPromptTemplateManager.vue')
    const fake = await installFakeBridge('settings')
    let answer
    fake.handle('list_prompt_templates', () => new Promise((resolve) => (answer = resolve)))
    fake.handle('list_providers', () => [])
    fake.handle('get_hotkey_capabilities', () => ({ single_modifiers: [] }))
    const view = mountView(AIPromptTemplateManager)
    await settle()
    expect(view.$('.template-manager').getAttribute('aria-busy')).toBe('true')
    expect(view.$('.empty.loading')).not.toBeNull()
    expect(view.$('.empty:not(.loading)')).toBeNull()
    answer([])
    await settle()
    expect(view.$('.template-manager').getAttribute('aria-busy')).toBe('false')
    expect(view.$('.empty.loading')).toBeNull()
    expect(view.$('.empty:not(.loading)')).not.toBeNull()
    view.unmount()
  })
})
