import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAKER_DOMAIN, MemoryStorage, PANEL_ORIGIN, openPage, runWithStandIn, standInWindow } from './harness.mjs';

const START = `${PANEL_ORIGIN}/app/vantu?standalone=1&sv=1.1.0.18`;
const P = PANEL_ORIGIN;
const KEY = 'tovra.scope.bounce';

test('decision table', () => {
  const { win } = openPage();
  const cases = [
    // [start, here, referrer, expected]
    [START, `${P}/`, '', START],
    [START, P, '', START],
    [START, `${P}/index.html`, '', START],
    [START, `${P}/index.htm`, '', START],
    [START, `${P}/home`, '', START],
    [START, `${P}/app/vantu`, '', ''],
    [START, `${P}/app/vantu/`, '', ''],
    [START, `${P}/app/vantu/games/x?y=1`, '', ''],
    [START, `${P}/app/vantux`, '', ''],
    [START, `${P}/app/vantux`, `${P}/`, START],
    [START, `${P}/app/vantux`, `${P}/index.html`, START],
    [START, `${P}/app/vantux`, `https://other.${MAKER_DOMAIN}/`, ''],
    [START, `${P}/app/vantux`, 'not a url', ''],
    [START, `${P}/news`, `${P}/app/vantu`, ''],
    [START, `${P}/news`, '', ''],
    [START, `${P}/?next=/app/vantu`, '', ''],
    [START, `${P}/?ticket=`, '', ''],
    [START, `${P}/?auth`, '', ''],
    [START, `${P}/?nextpage=1`, '', START],
    [START, `${P}/?qxb=1`, '', START],
    [START, `https://globe.${MAKER_DOMAIN}/`, '', ''],
    [START, `http://panel.${MAKER_DOMAIN}/`, '', ''],
    [START, `${P}:8443/`, '', ''],
    [`${P}/app/browser`, `${P}/`, '', ''],
    [`${P}/app/browser/tabs`, `${P}/`, '', ''],
    [`${P}/app/browserx`, `${P}/`, '', `${P}/app/browserx`],
    [`${P}/`, `${P}/`, '', ''],
    [`${P}/app/`, `${P}/`, '', ''],
    [`${P}/app//vantu`, `${P}/`, '', ''],
    [`${P}/apps/vantu`, `${P}/`, '', ''],
    ['not a url', `${P}/`, '', ''],
    [START, 'not a url', '', ''],
    ['foo:/app/x', 'bar:/', '', ''],
    // The answer is the start as the URL parser writes it.
    [`HTTPS://PANEL.${MAKER_DOMAIN.toUpperCase()}/app/vantu`, `${P}/`, '', `${P}/app/vantu`],
  ];
  for (const [start, here, referrer, expected] of cases) {
    assert.equal(win.__qxScopeTarget(start, here, referrer), expected, `${start} | ${here} | ${referrer}`);
  }
});

test('every query key that leaves a page alone', () => {
  const { win } = openPage();
  for (const key of ['auth', 'next', 'redirect', 'share', 'tovra_sso', 'signin', 'login', 'ticket']) {
    assert.equal(win.__qxScopeTarget(START, `${P}/?${key}=x`, ''), '', key);
    assert.equal(win.__qxScopeTarget(START, `${P}/home?a=1&${key}`, ''), '', key);
  }
});

// One document load of a launcher page in a stand-in window.
function load({ now, storage, here = `${P}/`, start = START, top = true, referrer = '' }) {
  const page = standInWindow({ start, here, storage, top, referrer });
  runWithStandIn(page.window, now);
  return page;
}

test('a launcher page goes back once and records the return', () => {
  const storage = new MemoryStorage();
  const { navigations } = load({ now: 1000000, storage });
  assert.deepEqual(navigations, [START]);
  assert.deepEqual(JSON.parse(storage.getItem(KEY)), { n: 1, t: 1000000 });
});

test('returns in a row: the fourth within 15 s of the previous is refused', () => {
  const storage = new MemoryStorage();
  const t0 = 5000000;
  const steps = [
    // [ms since t0, navigated]
    [0, true],
    [14000, true],
    [28000, true],
    [42000, false],
    [42500, false],
    // quiet for 15 s after the last recorded return (at 28000): counting restarts
    [43000, true],
    [44000, true],
  ];
  for (const [dt, navigated] of steps) {
    const { navigations } = load({ now: t0 + dt, storage });
    assert.equal(navigations.length, navigated ? 1 : 0, `at +${dt} ms`);
  }
  assert.deepEqual(JSON.parse(storage.getItem(KEY)), { n: 2, t: t0 + 44000 });
});

test('stored counter values', () => {
  const now = 9000000;
  const cases = [
    // [stored text, navigated, stored n afterwards]
    [JSON.stringify({ n: 2, t: now - 100 }), true, 3],
    [JSON.stringify({ n: 3, t: now - 14999 }), false, 3],
    [JSON.stringify({ n: 3, t: now - 15000 }), true, 1],
    [JSON.stringify({ n: 2.9, t: now - 1 }), true, 3],
    [JSON.stringify({ n: '3', t: now - 1 }), true, 1],
    [JSON.stringify({ n: 3, t: String(now) }), true, 1],
    [JSON.stringify(7), true, 1],
    ['null', true, 1],
  ];
  for (const [text, navigated, n] of cases) {
    const storage = new MemoryStorage({ [KEY]: text });
    const { navigations } = load({ now, storage });
    assert.equal(navigations.length, navigated ? 1 : 0, text);
    assert.equal(JSON.parse(storage.getItem(KEY)).n, n, text);
  }
});

test('unusable storage: the address carries the counter', () => {
  const broken = new Error('storage disabled');
  const throwingWrite = new MemoryStorage();
  throwingWrite.setItem = () => {
    throw new Error('quota');
  };
  const cases = [
    // [storage, here, expected navigations]
    [broken, `${P}/`, [`${START}&qxb=1`]],
    [broken, `${P}/?qxb=1`, [`${START}&qxb=2`]],
    [broken, `${P}/?x=1&qxb=1&qxb=5`, [`${START}&qxb=2`]],
    [broken, `${P}/?qxb=2`, []],
    [broken, `${P}/?qxb=99999999999999`, []],
    [throwingWrite, `${P}/`, [`${START}&qxb=1`]],
    [new MemoryStorage({ [KEY]: '{not json' }), `${P}/?qxb=1`, [`${START}&qxb=2`]],
  ];
  for (const [storage, here, expected] of cases) {
    const { navigations } = load({ now: 1, storage, here });
    assert.deepEqual(navigations, expected, here);
  }
  // A start that already holds the key gets it replaced.
  const { navigations } = load({ now: 1, storage: broken, start: `${P}/app/vantu?qxb=7&a=1` });
  assert.deepEqual(navigations, [`${P}/app/vantu?qxb=1&a=1`]);
});

test('the guard acts only in the top frame, once, with a start address', () => {
  const frame = load({ now: 1, storage: new MemoryStorage(), top: false });
  assert.deepEqual(frame.navigations, []);
  assert.equal(typeof frame.window.__qxScopeTarget, 'function');
  assert.equal(frame.window.__qxScopeTarget(START, `${P}/`, ''), START);

  for (const start of [null, '', 42]) {
    const page = load({ now: 1, storage: new MemoryStorage(), start });
    assert.deepEqual(page.navigations, [], String(start));
  }

  const again = standInWindow({ start: START, here: `${P}/` });
  again.window.__QX_SCOPE_GUARD__ = true;
  runWithStandIn(again.window, 1);
  assert.deepEqual(again.navigations, []);
  assert.equal(again.window.__qxScopeTarget, undefined);
});

test('a page reached from the launcher goes back', () => {
  const { navigations } = load({ now: 1, storage: new MemoryStorage(), here: `${P}/app/vantux`, referrer: `${P}/` });
  assert.deepEqual(navigations, [START]);
});
