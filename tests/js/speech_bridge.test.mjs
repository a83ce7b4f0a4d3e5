import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAKER_DOMAIN, PANEL_ORIGIN, deferred, openPage, settle, waitFor } from './harness.mjs';

const available = (value = true) => ({ tts_available: () => value });

// Sends a ping from a child frame with the given origin between two trusted
// pings from the page itself, once speech is known to be there, and waits
// for the second page pong: a missing answer to the frame is then really
// missing.
async function pongsFor(origin, { url } = {}) {
  const page = openPage({ url, commands: available() });
  const frame = page.frame();
  const control = () => page.send({ type: 'tovra.tts.ping' }, { origin: page.win.origin, source: page.win });
  control();
  await waitFor(() => page.posted.length === 1, 'the first control pong');
  page.send({ type: 'tovra.tts.ping' }, { origin, source: frame.window });
  control();
  await waitFor(() => page.posted.length === 2, 'the second control pong');
  return { page, received: frame.received };
}

test('sender filter', async () => {
  const D = MAKER_DOMAIN;
  const cases = [
    // [origin, trusted]
    [PANEL_ORIGIN, true],
    [`https://${D}`, true],
    [`https://a.b.${D}:8443`, true],
    [`http://${D.toUpperCase()}`, true],
    ['http://localhost:3000', true],
    ['https://localhost', true],
    ['http://127.0.0.1:9', true],
    [`https://evil${D}`, false],
    [`https://${D.replaceAll('.', 'X')}`, false],
    [`https://${D}.evil.test`, false],
    ['http://127.0.0.2', false],
    ['http://localhost.evil.test', false],
    ['null', false],
    ['', false],
    ['not an origin', false],
  ];
  for (const [origin, trusted] of cases) {
    const { received } = await pongsFor(origin);
    if (trusted) {
      assert.deepEqual(received, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: origin }], origin);
    } else {
      assert.deepEqual(received, [], origin);
    }
  }
});

test('a sandboxed sender is trusted only by a sandboxed page, and answered with "*"', async () => {
  const page = openPage({ url: 'file:///panel/index.html', commands: available() });
  assert.equal(page.win.origin, 'null');
  const frame = page.frame();
  page.send({ type: 'tovra.tts.ping' }, { origin: 'null', source: frame.window });
  await waitFor(() => frame.received.length > 0, 'the pong');
  assert.deepEqual(frame.received, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: '*' }]);

  const { received } = await pongsFor('null');
  assert.deepEqual(received, []);
});

test('a ping without a source window is answered on the page', async () => {
  const page = openPage({ commands: available() });
  page.send({ type: 'tovra.tts.ping' }, { origin: `https://${MAKER_DOMAIN}`, source: null });
  await waitFor(() => page.posted.length > 0, 'the pong');
  assert.deepEqual(page.posted, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: `https://${MAKER_DOMAIN}` }]);
});

test('speak requests as the shell receives them', async () => {
  const a399 = 'a'.repeat(399);
  const cases = [
    // [message fields, tts_speak arguments]
    [{ text: 'salam' }, { text: 'salam', lang: 'fa-IR', rate: 1 }],
    [{ text: '  hi\n\t ', lang: 'en-US', rate: 2 }, { text: 'hi', lang: 'en-US', rate: 2 }],
    [{ text: 'x'.repeat(1000), lang: 'en' }, { text: 'x'.repeat(400), lang: 'en', rate: 1 }],
    [{ text: ' '.repeat(390) + 'abcdefghijklmnop' }, { text: 'abcdefghij', lang: 'fa-IR', rate: 1 }],
    [{ text: a399 + '\u{1F600}tail' }, { text: a399 + '\ufffd', lang: 'fa-IR', rate: 1 }],
    [{ text: 'a'.repeat(398) + '\u{1F600}tail' }, { text: 'a'.repeat(398) + '\u{1F600}', lang: 'fa-IR', rate: 1 }],
    [{ text: 't', lang: 7, rate: 0.5 }, { text: 't', lang: 'fa-IR', rate: 0.5 }],
    [{ text: 't', rate: 0 }, { text: 't', lang: 'fa-IR', rate: 1 }],
    [{ text: 't', rate: -1 }, { text: 't', lang: 'fa-IR', rate: 1 }],
    [{ text: 't', rate: 2.01 }, { text: 't', lang: 'fa-IR', rate: 1 }],
    [{ text: 't', rate: '1.5' }, { text: 't', lang: 'fa-IR', rate: 1 }],
    [{ text: 't', rate: Number.NaN }, { text: 't', lang: 'fa-IR', rate: 1 }],
    [{ text: 't', lang: '' }, { text: 't', lang: '', rate: 1 }],
  ];
  for (const [fields, expected] of cases) {
    const page = openPage({ commands: available() });
    page.send({ type: 'tovra.tts.speak', ...fields });
    await waitFor(() => page.invoked('tts_speak').length > 0, `speech of ${JSON.stringify(fields).slice(0, 40)}`);
    assert.deepEqual(page.calls.map((c) => [c.api, c.cmd]), [['public', 'tts_available'], ['public', 'tts_speak']]);
    assert.deepEqual(page.invoked('tts_speak')[0].args, expected);
  }
});

test('texts with nothing to say are dropped before any probe', async () => {
  for (const text of ['', '   \n\u00a0\u2003', undefined, 42, ['a']]) {
    const page = openPage({ commands: available() });
    page.send({ type: 'tovra.tts.speak', text });
    page.send({ type: 'tovra.tts.ping' });
    await waitFor(() => page.posted.length > 0, 'the control pong');
    assert.deepEqual(page.calls.map((c) => c.cmd), ['tts_available'], String(text));
  }
});

test('no speech, no pong when the shell has none', async () => {
  const cases = [
    ['answers false', { commands: available(false) }],
    ['answers null', { commands: { tts_available: () => null } }],
    ['rejects', { commands: { tts_available: () => Promise.reject('Command tts_available not found') } }],
    ['throws', { commands: { tts_available: () => { throw new Error('gone'); } } }],
  ];
  for (const [what, options] of cases) {
    const page = openPage(options);
    page.send({ type: 'tovra.tts.ping' });
    page.send({ type: 'tovra.tts.speak', text: 'x' });
    await waitFor(() => page.invoked('tts_available').length === 1, what);
    // a later stop finds speech unavailable and sends nothing either
    await settle();
    page.send({ type: 'tovra.tts.stop' });
    page.send({ type: 'tovra.tts.ping' });
    await settle();
    assert.deepEqual(page.calls.map((c) => c.cmd), ['tts_available'], what);
    assert.deepEqual(page.posted, [], what);
  }

  const bare = openPage({ publicApi: false });
  bare.send({ type: 'tovra.tts.ping' });
  bare.send({ type: 'tovra.tts.speak', text: 'x' });
  assert.equal(bare.win.__TOVRA_DESKTOP__, true);
  assert.deepEqual(bare.calls, []);
});

test('the probe runs once per page; what overtakes it is not served', async () => {
  const answer = deferred();
  const page = openPage({ commands: { tts_available: () => answer.promise } });
  page.send({ type: 'tovra.tts.ping' });
  page.send({ type: 'tovra.tts.ping' });
  page.send({ type: 'tovra.tts.speak', text: 'early' });
  page.send({ type: 'tovra.tts.stop' });
  answer.resolve(true);
  await waitFor(() => page.posted.length === 1, 'the first pong');

  page.send({ type: 'tovra.tts.speak', text: 'later' });
  page.send({ type: 'tovra.tts.ping' });
  page.send({ type: 'tovra.tts.stop' });
  await waitFor(() => page.posted.length === 2, 'the second pong');
  assert.deepEqual(page.calls.map((c) => c.cmd), ['tts_available', 'tts_stop', 'tts_speak']);
  assert.deepEqual(page.invoked('tts_speak')[0].args.text, 'later');
  assert.deepEqual(page.invoked('tts_stop')[0].args, {});
});

test('stop before any probe sends nothing', async () => {
  const page = openPage({ commands: available() });
  page.send({ type: 'tovra.tts.stop' });
  page.send({ type: 'tovra.tts.ping' });
  await waitFor(() => page.posted.length === 1, 'the pong');
  assert.deepEqual(page.calls.map((c) => c.cmd), ['tts_available']);
});

test('foreign messages are not read as speech', async () => {
  const page = openPage({ commands: available() });
  const foreign = `https://evil.example`;
  page.send({ type: 'tovra.tts.speak', text: 'x' }, { origin: foreign });
  page.send({ type: 'tovra.tts.ping' }, { origin: foreign });
  page.send({ type: 'tovra.tts.unknown' });
  page.send({ type: 'TOVRA.tts.ping' });
  page.send({ kind: 'tovra.tts.ping' });
  page.send('tovra.tts.ping');
  page.send(null);
  page.send({ type: 'tovra.tts.ping' });
  await waitFor(() => page.posted.length > 0, 'the control pong');
  assert.deepEqual(page.calls.map((c) => c.cmd), ['tts_available']);
  assert.equal(page.posted.length, 1);
});

test('a second run of the script adds no second speech bridge', async () => {
  const page = openPage({ commands: available() });
  page.run();
  page.send({ type: 'tovra.tts.ping' });
  page.send({ type: 'tovra.tts.ping' });
  await waitFor(() => page.posted.length >= 1, 'a pong');
  await settle();
  assert.equal(page.posted.length, 1);
  assert.equal(page.invoked('tts_available').length, 1);
});
