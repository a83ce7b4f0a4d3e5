import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SCRIPT, openPage, settle, waitFor } from './harness.mjs';

// A page whose animation frames and timers the test runs by hand.
function page({ head = '', loaded = true, ...options } = {}) {
  const p = openPage({ html: `<!doctype html><html><head>${head}</head><body><iframe></iframe></body></html>`, run: false, ...options });
  p.frames = [];
  p.timers = [];
  p.win.requestAnimationFrame = (cb) => p.frames.push(cb);
  p.win.setTimeout = (cb, ms) => p.timers.push({ cb, ms });
  p.loaded = () => waitFor(() => p.win.document.readyState === 'complete', 'the load event');
  return p;
}

// Runs the frame callbacks, then the timers, as the browser would.
async function paint(p) {
  p.frames.splice(0).forEach((cb) => cb(0));
  const timers = p.timers.splice(0);
  for (const t of timers) assert.equal(t.ms, 120);
  timers.forEach((t) => t.cb());
  await settle();
}

test('ready is reported once, a frame and 120 ms after the load', async () => {
  for (const evaluateEarly of [true, false]) {
    const p = page();
    if (evaluateEarly) {
      assert.equal(p.win.document.readyState, 'loading');
      p.run();
      assert.deepEqual(p.frames, [], 'nothing before the load event');
      await p.loaded();
    } else {
      await p.loaded();
      p.run();
    }
    assert.equal(p.frames.length, 1);
    assert.deepEqual(p.timers, [], 'the delay starts at the frame');
    p.frames.splice(0).forEach((cb) => cb(0));
    assert.equal(p.timers.length, 1);
    assert.deepEqual(p.calls, [], 'nothing before the delay has passed');
    await paint(p);
    assert.deepEqual(p.calls.map((c) => [c.api, c.cmd, c.args]), [['internal', 'tovra_app_ready', undefined]]);
  }
});

test('pages that report ready themselves, and pages that cannot', async () => {
  const cases = [
    // [what, options, reports]
    ['manual marker', { head: '<meta name="tovra-splash" content="manual">' }, false],
    ['manual among others', { head: '<meta name="tovra-splash" content="auto"><meta name="tovra-splash" content="manual">' }, false],
    ['other content', { head: '<meta name="tovra-splash" content="auto">' }, true],
    ['other meta', { head: '<meta name="viewport" content="manual">' }, true],
    ['no internal invoke', { internalApi: false }, false],
    ['a refused call', { commands: { tovra_app_ready: () => Promise.reject('Command tovra_app_ready not allowed by ACL') } }, true],
  ];
  for (const [what, options, reports] of cases) {
    const p = page(options);
    await p.loaded();
    p.run();
    await paint(p);
    await paint(p);
    assert.deepEqual(p.calls.map((c) => c.cmd), reports ? ['tovra_app_ready'] : [], what);
  }
});

test('a child frame does not report', async () => {
  const p = page();
  await p.loaded();
  const child = p.win.document.querySelector('iframe').contentWindow;
  const calls = [];
  child.__TOVRA_INTERNALS__ = { invoke: (cmd) => { calls.push(cmd); return Promise.resolve(null); } };
  child.requestAnimationFrame = (cb) => cb(0);
  child.setTimeout = (cb) => cb();
  child.eval(SCRIPT);
  await settle();
  assert.deepEqual(calls, []);
  assert.equal(typeof child.__qxScopeTarget, 'function');
});
