// What the MCP panel shows of the server status.
export const DEFAULT_MCP_PORT = 36058
export const MCP_POLL_MS = 3000

export function shownPort(status) {
  const port = Number(status?.port)
  return Number.isFinite(port) && port > 0 ? port : DEFAULT_MCP_PORT
}

export const endpointUrl = (port) => `http://127.0.0.1:${port}/message`

export function normaliseStatus(answer) {
  return {
    running: answer?.running === true,
    port: answer?.port,
    error: typeof answer?.error === 'string' && answer.error !== '' ? answer.error : null,
  }
}
