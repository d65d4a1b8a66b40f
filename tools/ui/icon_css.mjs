// The icon font's style sheet with only the icons the pages name. Font Awesome's sheet holds a rule
// for each of its 2,000-odd icons; the pages use a few dozen, found by their class names
// ("fa-microphone") in the front end's sources. Only the solid family is kept: no page uses the
// regular or brands ones, whose fonts would ship unused.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

// Every "fa-..." class name in the sources under `dirs` (and in `files`).
export function usedIconClasses(dirs, files = []) {
  const found = new Set()
  const scan = (text) => {
    for (const m of text.matchAll(/\bfa-[a-z0-9]+(?:-[a-z0-9]+)*/g)) found.add(m[0])
  }
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) walk(path)
      else if (/\.(vue|js|html|css)$/.test(name)) scan(readFileSync(path, 'utf8'))
    }
  }
  dirs.forEach(walk)
  files.forEach((f) => scan(readFileSync(f, 'utf8')))
  return found
}

// The top-level statements of a style sheet: rules and at-rules with their nested blocks whole.
function statements(css) {
  const out = []
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '')
  let start = 0
  let depth = 0
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (c === '"' || c === "'") {
      i = text.indexOf(c, i + 1)
      if (i < 0) break
    } else if (c === '{') depth++
    else if (c === '}' && --depth === 0) {
      out.push(text.slice(start, i + 1).trim())
      start = i + 1
    }
  }
  return out.filter(Boolean)
}

// An icon rule sets nothing but the glyph: `.fa-x, .fa-y { --fa: "\f130"; }`.
const ICON_RULE = /^([^{@]+)\{\s*--fa:\s*("[^"]*"|'[^']*')\s*;?\s*\}$/

// The sheet for `used` class names: Font Awesome's base and utility rules, the used icons' rules
// (with only their used names), and the solid family with its font at `fontUrl`.
export function iconCss({ fontawesomeCss, solidCss, used, fontUrl }) {
  const kept = []
  let icons = 0
  for (const s of statements(fontawesomeCss)) {
    const m = ICON_RULE.exec(s)
    if (!m) {
      kept.push(s)
      continue
    }
    const names = m[1].split(',').map((x) => x.trim()).filter((sel) => used.has(sel.replace(/^\./, '')))
    if (names.length === 0) continue
    kept.push(`${names.join(',\n')} {\n  --fa: ${m[2]};\n}`)
    icons += 1
  }
  const solid = statements(solidCss).map((s) => s.replace(/url\((["']?)\.\.\/webfonts\/fa-solid-900\.woff2\1\)/, `url('${fontUrl}')`))
  return { css: [...kept, ...solid].join('\n\n') + '\n', icons }
}

// Vite: the placeholder sheet src/styles/icons.css becomes the generated one when it is loaded.
export function iconCssPlugin({ sourceDirs, sourceFiles = [], fontawesomeDir }) {
  return {
    name: 'quorvel-icon-css',
    enforce: 'pre',
    transform(code, id) {
      if (!id.replace(/\?.*$/, '').endsWith('/src/styles/icons.css')) return null
      const { css } = iconCss({
        fontawesomeCss: readFileSync(join(fontawesomeDir, 'css/fontawesome.css'), 'utf8'),
        solidCss: readFileSync(join(fontawesomeDir, 'css/solid.css'), 'utf8'),
        used: usedIconClasses(sourceDirs, sourceFiles),
        fontUrl: '@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff2',
      })
      return { code: code + '\n' + css, map: null }
    },
  }
}
