// Rows of the prompt template manager: stored templates and unsaved new ones, each with an
// editing draft and its meta while it is open.
import { platformOf } from '../../../composables/platform.js'
import { hotkeyDisplay } from '../../../utils/hotkey-display.js'

export const DEFAULT_TEMPLATE_TIMEOUT_MS = 5000
export const SINGLE_KEYS = ['AltLeft', 'AltRight']

export function newDraft() {
  return { name: '', content: '', shortcut: null, provider_id: null, model_id: null, timeout_ms: DEFAULT_TEMPLATE_TIMEOUT_MS, is_builtin: false }
}

export function draftFromTemplate(t) {
  return {
    name: t.name ?? '',
    content: t.content ?? '',
    shortcut: t.shortcut ?? null,
    provider_id: t.provider_id ?? null,
    model_id: t.model_id ?? null,
    timeout_ms: t.timeout_ms ?? DEFAULT_TEMPLATE_TIMEOUT_MS,
    is_builtin: Boolean(t.is_builtin),
  }
}

export function newMeta(kind, sourceTemplateId = null) {
  return { kind, sourceTemplateId, saving: false, testStatus: 'idle', lastTestSeq: 0 }
}

export function newRowId(now = Date.now(), random = Math.random) {
  let tail = ''
  while (tail.length < 5) tail += Math.floor(random() * 36).toString(36)
  return `draft:new:${now}${tail}`
}

// {templates, newRowIds (most recent first), drafts, metas, expanded (Set), availability}
export function createTemplateState() {
  return { templates: [], newRowIds: [], drafts: {}, metas: {}, expanded: new Set(), availability: {} }
}

// New rows first, then the stored templates in list order.
export function rowsOf(state) {
  const rows = state.newRowIds.map((id) => ({ id, kind: 'new', template: null }))
  for (const t of state.templates) rows.push({ id: t.id, kind: 'existing', template: t })
  return rows.map((r) => ({ ...r, draft: state.drafts[r.id] ?? null, meta: state.metas[r.id] ?? null, display: state.drafts[r.id] ?? r.template }))
}

export function addRow(state, id = newRowId()) {
  state.newRowIds.unshift(id)
  state.drafts[id] = newDraft()
  state.metas[id] = newMeta('new')
  state.expanded.add(id)
  return id
}

// Closing discards the draft; a new row leaves the list.
export function closeRow(state, id) {
  state.expanded.delete(id)
  delete state.drafts[id]
  delete state.metas[id]
  delete state.availability[id]
  state.newRowIds = state.newRowIds.filter((n) => n !== id)
}

export function openRow(state, id) {
  const template = state.templates.find((t) => t.id === id)
  if (template && !state.drafts[id]) {
    state.drafts[id] = draftFromTemplate(template)
    state.metas[id] = newMeta('existing', id)
  }
  state.expanded.add(id)
}

// After a save: the list is `templates`; the row `rowId` becomes the stored template's row with
// a fresh draft of what was stored, open when the saved row was open.
export function rebindSaved(state, rowId, stored, templates) {
  const wasExpanded = state.expanded.has(rowId)
  state.templates = templates
  if (stored.id !== rowId) closeRow(state, rowId)
  state.drafts[stored.id] = draftFromTemplate(stored)
  state.metas[stored.id] = newMeta('existing', stored.id)
  if (wasExpanded) state.expanded.add(stored.id)
}

// The request body of create (no id) or update.
export function saveRequest(draft, id) {
  const req = {
    name: draft.name,
    content: draft.content,
    shortcut: draft.shortcut ?? null,
    provider_id: draft.provider_id ?? null,
    model_id: draft.model_id ?? null,
    timeout_ms: draft.timeout_ms,
  }
  return id == null ? req : { id, ...req }
}

// A key test: only the answer of the latest run of a row sets its status.
export function beginTest(meta) {
  meta.lastTestSeq += 1
  meta.testStatus = 'loading'
  return meta.lastTestSeq
}

export function finishTest(meta, seq, ok) {
  if (meta.lastTestSeq !== seq) return false
  meta.testStatus = ok ? 'success' : 'error'
  return true
}

// The platforms whose shortcut texts differ: 'windows', 'macos', or 'other'.
export function platformKind(platform) {
  const kind = platformOf(platform)
  return kind === 'windows' || kind === 'macos' ? kind : 'other'
}

const SHORTCUT_HINTS = {
  macos: 'ai.prompt_management.shortcut_hint_macos',
  windows: 'ai.prompt_management.shortcut_hint_windows',
  other: 'ai.prompt_management.shortcut_hint',
}

// The message key of the line under the shortcut field: which single keys the platform allows.
export function shortcutHintKey(kind) {
  return SHORTCUT_HINTS[kind] ?? SHORTCUT_HINTS.other
}

export function shortcutLabel(value, platform, t) {
  return hotkeyDisplay(value, t, platform === 'macos')
}
