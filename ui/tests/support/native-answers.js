// What the native read-only commands answer for a fresh install, written by the native test
// quorvel_native_answers (ctest runs it before the page tests and says where: QUORVEL_NATIVE_ANSWERS).
// Run by hand, the newest file of a build under ../build is taken.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

function answersFile() {
  const fromCtest = process.env.QUORVEL_NATIVE_ANSWERS
  if (fromCtest) return fromCtest
  const builds = resolve(dirname(fileURLToPath(import.meta.url)), '../../../build')
  const found = (existsSync(builds) ? readdirSync(builds) : [])
    .map((b) => join(builds, b, 'test-tmp/native-answers.json'))
    .filter((f) => existsSync(f))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs)
  if (!found.length) throw new Error('no native answers: run `ctest -R quorvel_native_answers` in a build first')
  return found[0]
}

// A fresh copy each time: tests change their copy freely.
export function nativeAnswers() {
  return JSON.parse(readFileSync(answersFile(), 'utf8'))
}
