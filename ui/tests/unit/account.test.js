// The account page: input checks, recent addresses, suggestion keys, the resend countdown and
// what an invalid session shows.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '../../src/i18n.js'
import { hideToast, toastState } from '../../src/composables/useToast.js'
import {
  RECENT_EMAILS_KEY,
  createCountdown,
  isCodeComplete,
  isValidEmail,
  matchingSuggestions,
  moveHighlight,
  readRecentEmails,
  withRecentEmail,
} from '../../src/views/settings/account/account-logic.js'
import MyAccount from '../../src/views/settings/account/MyAccount.vue'
import { installFakeBridge, mountView, settle } from './mount.js'

describe('validation', () => {
  it.each([
    ['a@b.c', true],
    ['user.name+tag@mail.example.com', true],
    ['用户@例子.中国', true],
    ['a@b', false],
    ['a@b.', false],
    ['a@.c', false],
    ['@b.c', false],
    ['a@@b.c', false],
    ['a b@c.d', false],
    [' a@b.c', false],
    ['', false],
  ])('e-mail %j → %s', (email, valid) => {
    expect(isValidEmail(email)).toBe(valid)
  })

  it.each([
    ['123456', true],
    ['abcdef', true],
    [' 123456 ', true],
    ['12345', false],
    [' 12345 ', false],
    ['1234567', false],
  ])('code %j → %s', (code, complete) => {
    expect(isCodeComplete(code)).toBe(complete)
  })
})

describe('recent addresses', () => {
  beforeEach(() => localStorage.clear())

  it('keeps five, newest first, an address once', () => {
    let list = []
    for (const e of ['1@a.b', '2@a.b', '3@a.b', '4@a.b', '5@a.b']) list = withRecentEmail(list, e)
    list = withRecentEmail(list, '6@a.b')
    expect(list).toEqual(['6@a.b', '5@a.b', '4@a.b', '3@a.b', '2@a.b'])
    expect(withRecentEmail(list, '3@a.b')).toEqual(['3@a.b', '6@a.b', '5@a.b', '4@a.b', '2@a.b'])
    expect(withRecentEmail(list, 'not-an-address')).toBeNull()
  })

  it('reads only a list of valid addresses from storage', () => {
    for (const [stored, expected] of [
      [null, []],
      ['{"a":1}', []],
      ['not json', []],
      [JSON.stringify(['x@y.z', 3, 'bad', 'a@b.c', '1@a.b', '2@a.b', '3@a.b', '4@a.b']), ['x@y.z', 'a@b.c', '1@a.b', '2@a.b', '3@a.b']],
    ]) {
      if (stored === null) localStorage.removeItem(RECENT_EMAILS_KEY)
      else localStorage.setItem(RECENT_EMAILS_KEY, stored)
      expect(readRecentEmails(), String(stored)).toEqual(expected)
    }
  })

  it('suggests case-insensitive matches in order and moves the highlight with wrapping', () => {
    expect(matchingSuggestions(['Ann@x.io', 'bob@x.io', 'anna@y.io'], 'AN')).toEqual(['Ann@x.io', 'anna@y.io'])
    expect(matchingSuggestions(['a@b.c'], '')).toEqual(['a@b.c'])
    expect([
      moveHighlight(-1, 3, 'down'), moveHighlight(0, 3, 'down'), moveHighlight(2, 3, 'down'),
      moveHighlight(-1, 3, 'up'), moveHighlight(0, 3, 'up'), moveHighlight(2, 3, 'up'), moveHighlight(0, 0, 'down'),
    ]).toEqual([0, 1, 0, 2, 2, 1, -1])
  })
})

describe('countdown', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('counts 60 s down to 0 and starts over when started again', () => {
    const c = createCountdown()
    c.start()
    expect(c.state.remaining).toBe(60)
    vi.advanceTimersByTime(59000)
    expect(c.state.remaining).toBe(1)
    c.start()
    expect(c.state.remaining).toBe(60)
    vi.advanceTimersByTime(60000)
    expect(c.state.remaining).toBe(0)
    vi.advanceTimersByTime(5000)
    expect(c.state.remaining).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('MyAccount', () => {
  let fake
  let view
  beforeAll(async () => {
    fake = await installFakeBridge('settings')
  })
  beforeEach(() => {
    i18n.global.locale.value = 'zh'
    localStorage.clear()
    fake.calls.length = 0
    hideToast()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    view?.unmount()
    vi.useRealTimers()
  })

  const type = (selector, value) => {
    const input = view.$(selector)
    input.value = value
    input.dispatchEvent(new Event('input'))
  }
  const sendButton = () => view.$('[data-action="send-code"]')
  const loginButton = () => view.$('[data-action="login"]')

  it('enables sending and signing in only for a valid address and a complete code, and counts down', async () => {
    vi.useFakeTimers()
    fake.fail('get_cached_user_command', '无本地缓存')
    fake.fail('get_current_user_command', { code: 1105, errorKey: 'error.auth.unauthorized', message: '登录已过期' })
    fake.respond('send_email_code_command', null)
    view = mountView(MyAccount)
    await settle()
    type('#account-email', 'me@example')
    type('#account-code', '123456')
    await settle()
    expect(sendButton().disabled).toBe(true)
    expect(loginButton().disabled).toBe(true)
    type('#account-email', 'me@example.com')
    type('#account-code', ' 12345 ')
    await settle()
    expect(sendButton().disabled).toBe(false)
    expect(loginButton().disabled).toBe(true)

    sendButton().click()
    await settle()
    expect(fake.invoked('send_email_code_command')[0].args).toEqual({ email: 'me@example.com' })
    expect(toastState).toMatchObject({ type: 'success', message: '验证码已发送，请查收邮箱' })
    expect(sendButton().textContent.trim()).toBe('60秒后重试')
    expect(sendButton().disabled).toBe(true)
    expect(JSON.parse(localStorage.getItem(RECENT_EMAILS_KEY))).toEqual(['me@example.com'])
    vi.advanceTimersByTime(59000)
    await settle()
    expect(sendButton().textContent.trim()).toBe('1秒后重试')
    vi.advanceTimersByTime(1000)
    await settle()
    expect(sendButton().textContent.trim()).toBe('发送验证码')
    expect(sendButton().disabled).toBe(false)
  })

  it('shows a failed send by its error key and starts no countdown', async () => {
    fake.fail('get_cached_user_command', '无本地缓存')
    fake.fail('get_current_user_command', '未检测到本地登录态')
    fake.fail('send_email_code_command', { code: 1002, errorKey: 'error.email.rate_limit', message: '发送过于频繁', details: '429' })
    view = mountView(MyAccount)
    await settle()
    type('#account-email', 'me@example.com')
    await settle()
    sendButton().click()
    await settle()
    expect(toastState).toMatchObject({ type: 'error', message: '发送过于频繁，请稍后再试' })
    expect(sendButton().textContent.trim()).toBe('发送验证码')
  })

  it('signs out on an invalid session and keeps a cached user otherwise', async () => {
    const cached = { email: 'me@example.com', userId: 'u1', isLoggedIn: true, isOffline: false }
    for (const [error, signedIn] of [
      [{ code: 1105, errorKey: 'error.api.business_error', message: 'x' }, false],
      [{ code: 120003, errorKey: 'error.api.business_error', message: 'x' }, false],
      ['网络错误', true],
    ]) {
      fake.respond('get_cached_user_command', cached)
      fake.fail('get_current_user_command', error)
      view = mountView(MyAccount)
      await settle()
      expect(Boolean(view.$('[data-state="signed-in"]')), JSON.stringify(error)).toBe(signedIn)
      view.unmount()
    }
    fake.respond('get_current_user_command', { ...cached, isOffline: true })
    view = mountView(MyAccount)
    await settle()
    expect(view.$('.user-email').textContent).toBe('me@example.com')
    expect(view.$('[data-offline]').textContent).toBe('离线')
  })
})
