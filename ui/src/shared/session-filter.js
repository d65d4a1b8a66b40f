// Keeps recording-session payloads in order: a view accepts a payload only when its session id
// and revision do not go back. One filter per view, never shared.

export function createSessionRevisionFilter() {
  return { sessionId: null, revision: -1 }
}

function asNumber(value) {
  if (value === null || value === undefined || value === '') return NaN
  return Number(value)
}

export function acceptSessionRevision(filter, payload) {
  if (!payload || payload.sessionId === null || payload.sessionId === undefined) return false
  const sessionId = asNumber(payload.sessionId)
  const revision = asNumber(payload.revision)
  if (!Number.isFinite(sessionId) || !Number.isFinite(revision)) return false
  if (filter.sessionId !== null) {
    if (sessionId < filter.sessionId) return false
    if (sessionId === filter.sessionId && revision < filter.revision) return false
  }
  filter.sessionId = sessionId
  filter.revision = revision
  return true
}
