// The error's own text: a text as it is, else its message (commands that fail with plain texts
// are shown as they answered).
export function errorText(error) {
  if (typeof error === 'string') return error
  if (error && typeof error.message === 'string') return error.message
  return String(error ?? '')
}
