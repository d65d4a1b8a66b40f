// Pure parts of the manual download: the native answer of get_model_files read strictly, and file
// sizes as a person compares them with what a download page shows.

// A file's exact size, in the largest unit that keeps it above 1 (bytes below a kilobyte).
export function fileSizeLabel(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n < 0) return ''
  if (n < 1024) return `${n} B`
  const units = ['KB', 'MB', 'GB']
  let v = n / 1024
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u += 1
  }
  return `${v.toFixed(1)} ${units[u]}`
}

const text = (v) => (typeof v === 'string' ? v : '')

// The models of the answer, each with its folders and files; members of the wrong kind are dropped,
// so a changed answer shows less instead of breaking the page.
export function readModelFiles(answer) {
  if (!Array.isArray(answer)) return []
  return answer
    .filter((m) => m && typeof m.modelType === 'string' && Array.isArray(m.folders))
    .map((m) => ({
      modelType: m.modelType,
      folders: m.folders
        .filter((f) => f && typeof f.dirName === 'string' && Array.isArray(f.files))
        .map((f) => ({
          dirName: f.dirName,
          folder: text(f.folder),
          source: text(f.source),
          complete: f.complete === true,
          files: f.files
            .filter((x) => x && typeof x.path === 'string')
            .map((x) => ({ path: x.path, size: Number(x.size) || 0, url: text(x.url), present: x.present === true })),
        })),
    }))
}

// Files still missing for a model (a folder found complete counts whole).
export function missingCount(model) {
  return model.folders.reduce((n, f) => n + (f.complete ? 0 : f.files.filter((x) => !x.present).length), 0)
}
