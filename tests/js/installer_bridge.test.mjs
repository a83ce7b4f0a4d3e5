import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAKER_DOMAIN, PANEL_ORIGIN, deferred, openPage, settle, waitFor } from './harness.mjs';

const D = MAKER_DOMAIN;
const CATALOGUE = `${PANEL_ORIGIN}/app/durvel-desktop`;
const MiB = 1024 * 1024;
const FILE = `https://dl.${D}/files/Tovra%20Player%201.2.exe?sig=abc`;

const reply = (fields) => ({ tovraDurvelReply: 1, ...fields });
const request = (fields) => ({ tovraDurvel: 1, ...fields });

// The replies of the bridge, without the marker, and their target origins.
function replies(page) {
  for (const p of page.posted) assert.equal(p.targetOrigin, PANEL_ORIGIN);
  return page.posted.map((p) => {
    const { tovraDurvelReply, ...rest } = p.data;
    assert.equal(tovraDurvelReply, 1);
    return rest;
  });
}
const states = (page) => replies(page).filter((r) => r.op === 'state').map((r) => r.state);
const finished = (page) => states(page).some((s) => ['installed', 'failed', 'cancelled'].includes(s));

function bytesOf(n, seed = 7) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 31 + seed + (i >> 11)) & 0xff;
  return out;
}
function split(bytes, pieceSize) {
  const pieces = [];
  for (let i = 0; i < bytes.length; i += pieceSize) pieces.push(bytes.subarray(i, i + pieceSize));
  return pieces;
}

// A server stand-in for fetch: answers every request with `pieces`. Before
// each read, `beforeRead(index, signal)` may wait or act; an aborted signal
// fails the read as a browser does.
function server({ pieces = [], status = 200, headers = {}, beforeRead, fail } = {}) {
  const requests = [];
  let reads = 0;
  const fetch = (url, options) => {
    requests.push({ url, options });
    if (fail) return Promise.reject(fail);
    const signal = options && options.signal;
    let i = 0;
    const body = {
      getReader: () => ({
        read: async () => {
          reads++;
          if (beforeRead) await beforeRead(i, signal);
          if (signal && signal.aborted) throw new Error('The operation was aborted.');
          if (i >= pieces.length) return { done: true, value: undefined };
          return { done: false, value: pieces[i++] };
        },
      }),
    };
    const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
    return Promise.resolve({
      ok: status >= 200 && status < 300,
      status,
      headers: { get: (name) => (name.toLowerCase() in lower ? lower[name.toLowerCase()] : null) },
      body,
    });
  };
  return { fetch, requests, reads: () => reads };
}

function catalogue({ srv = server(), commands = {}, url = CATALOGUE, publicApi, internalApi } = {}) {
  const page = openPage({
    url,
    fetch: srv.fetch,
    publicApi,
    internalApi,
    commands: { tovra_durvel_install: () => ({ exit: 0 }), ...commands },
  });
  page.posted.length = 0;  // the unprompted hello
  return page;
}

async function install(page, fields) {
  page.send(request({ op: 'install', key: 'player', url: FILE, ...fields }));
  await waitFor(() => finished(page), 'the end of the install');
}

test('active on the catalogue path only, greeting at once', () => {
  const cases = [
    [CATALOGUE, true],
    [`${CATALOGUE}/`, true],
    [`${CATALOGUE}/apps/7?x=1`, true],
    [`${CATALOGUE}x`, false],
    [`${PANEL_ORIGIN}/app/vantu`, false],
    [`${PANEL_ORIGIN}/`, false],
  ];
  for (const [url, active] of cases) {
    const page = openPage({ url });
    assert.deepEqual(page.posted.map((p) => p.data), active ? [reply({ op: 'hello', ok: true })] : [], url);
  }
  assert.deepEqual(openPage({ url: CATALOGUE, publicApi: false, internalApi: false }).posted, []);
  assert.equal(openPage({ url: CATALOGUE, publicApi: false }).posted.length, 1);
});

test('requests are read only from the page itself, marked with the number 1', async () => {
  const page = catalogue();
  const frame = page.frame();
  page.send({ tovraDurvel: '1', op: 'hello' });
  page.send({ tovraDurvel: true, op: 'hello' });
  page.send({ op: 'hello' });
  page.send(request({ op: 'hello' }), { source: frame.window });
  page.send(request({ op: 'hello' }), { source: null });
  page.send(request({ op: 'unknown' }));
  page.send(reply({ op: 'hello', ok: true }));
  page.send(request({ op: 'hello' }));
  await settle();
  assert.deepEqual(page.posted.map((p) => p.data), [reply({ op: 'hello', ok: true })]);
  assert.deepEqual(frame.received, []);
  assert.deepEqual(page.calls, []);
});

test('installed and launch replies', async () => {
  const apps = [{ id: 'player', path: 'C:/Apps/player.exe' }];
  const cases = [
    // [command answers, request, expected invoke args, expected reply]
    [{ tovra_durvel_installed: () => apps }, { op: 'installed', id: 4 }, {}, { op: 'installed', id: 4, apps }],
    [{ tovra_durvel_installed: () => null }, { op: 'installed', id: 'a' }, {}, { op: 'installed', id: 'a', apps: [] }],
    [{ tovra_durvel_installed: () => Promise.reject('no catalogue') }, { op: 'installed', id: 5 }, {}, { op: 'installed', id: 5, apps: [] }],
    [{}, { op: 'launch', id: 6, path: '/opt/p' }, { path: '/opt/p' }, { op: 'launched', id: 6 }],
    [{}, { op: 'launch', id: 7 }, { path: '' }, { op: 'launched', id: 7 }],
    [{}, { op: 'launch', id: 8, path: 12 }, { path: '12' }, { op: 'launched', id: 8 }],
    [{ tovra_durvel_launch: () => Promise.reject('not installed') }, { op: 'launch', id: 9, path: 'x' }, { path: 'x' },
      { op: 'launched', id: 9, error: 'not installed' }],
  ];
  for (const [commands, req, args, expected] of cases) {
    const page = catalogue({ commands });
    page.send(request(req));
    await waitFor(() => page.posted.length > 0, req.op);
    assert.deepEqual(page.calls.map((c) => [c.api, c.args]), [['public', args]], JSON.stringify(req));
    assert.deepEqual(replies(page), [expected], JSON.stringify(req));
  }
});

test('the internal invoke serves when the public one is missing', async () => {
  const page = catalogue({ publicApi: false, commands: { tovra_durvel_installed: () => ['x'] } });
  page.send(request({ op: 'installed', id: 1 }));
  await waitFor(() => page.posted.length > 0, 'the reply');
  assert.deepEqual(page.calls.map((c) => [c.api, c.cmd]), [['internal', 'tovra_durvel_installed']]);
  assert.deepEqual(replies(page), [{ op: 'installed', id: 1, apps: ['x'] }]);
});

test('install addresses', async () => {
  const upper = D.toUpperCase();
  const cases = [
    // [url, accepted]
    [`https://${D}/x.exe`, true],
    [`https://dl.${D}/a/b/x.exe`, true],
    [`https://A-1.B.${upper}/x.exe`, true],
    [`https://${D}:443/x.exe`, true],
    ['/downloads/x.exe', true],
    ['x.exe', true],
    [`http://${D}/x.exe`, false],
    [`https://${D}:8443/x.exe`, false],
    [`https://user@${D}/x.exe`, false],
    [`https://user:pw@dl.${D}/x.exe`, false],
    [`https://evil${D}/x.exe`, false],
    [`https://${D.replaceAll('.', 'X')}/x.exe`, false],
    [`https://dl.${D.replaceAll('.', 'X')}/x.exe`, false],
    [`https://${D}.evil.test/x.exe`, false],
    [`https://evil.test/${D}/x.exe`, false],
    [`https://evil.test/?${D}/`, false],
    [`https://dl_x.${D}/x.exe`, false],
    [42, false],
    [undefined, false],
  ];
  for (const [url, accepted] of cases) {
    const srv = server({ pieces: [new Uint8Array([1, 2, 3])] });
    const page = catalogue({ srv });
    await install(page, { url, key: 'k' });
    if (accepted) {
      assert.deepEqual(states(page), ['downloading', 'verifying', 'installing', 'installed'], String(url));
      assert.equal(srv.requests.length, 1);
    } else {
      assert.deepEqual(replies(page), [{ op: 'state', key: 'k', state: 'failed', reason: 'not a Tovra address' }], String(url));
      assert.deepEqual(srv.requests, [], String(url));
      assert.deepEqual(page.calls, [], String(url));
    }
  }
});

test('a download travels in 2 MiB base64 chunks, in order, then installs', async () => {
  const file = bytesOf(5 * MiB + 12345);
  const chunkAnswers = [];
  const srv = server({ pieces: split(file, 64 * 1024), headers: { 'Content-Length': String(file.length) } });
  const page = catalogue({
    srv,
    commands: {
      tovra_durvel_chunk: () => {
        const d = deferred();
        chunkAnswers.push({ d, readsBefore: srv.reads() });
        return d.promise;
      },
      tovra_durvel_install: () => ({ exit: 0, path: '/opt/tovra/player' }),
    },
  });
  page.send(request({ op: 'install', key: 'player', url: FILE, size: file.length, kind: 'exe' }));
  // No read happens while a chunk is with the shell.
  for (let n = 1; n <= 3; n++) {
    await waitFor(() => chunkAnswers.length === n, `chunk ${n}`);
    await settle();
    assert.equal(srv.reads(), chunkAnswers[n - 1].readsBefore, `reads while chunk ${n} is pending`);
    chunkAnswers[n - 1].d.resolve(null);
  }
  await waitFor(() => finished(page), 'the end');

  assert.equal(srv.requests[0].url, FILE);
  assert.equal(srv.requests[0].options.credentials, 'include');
  assert.ok(srv.requests[0].options.signal, 'an abort signal');

  const cmds = page.calls.map((c) => c.cmd);
  assert.deepEqual(cmds, ['tovra_durvel_begin', 'tovra_durvel_chunk', 'tovra_durvel_chunk', 'tovra_durvel_chunk',
    'tovra_durvel_install']);
  assert.deepEqual(page.invoked('tovra_durvel_begin')[0].args, { filename: 'Tovra Player 1.2.exe', total: file.length });
  assert.deepEqual(page.invoked('tovra_durvel_install')[0].args, { kind: 'exe' });

  const chunks = page.invoked('tovra_durvel_chunk').map((c) => Buffer.from(c.args.data, 'base64'));
  assert.deepEqual(chunks.map((c) => c.length), [2 * MiB, 2 * MiB, file.length - 4 * MiB]);
  assert.ok(Buffer.concat(chunks).equals(Buffer.from(file)), 'the bytes arrive unchanged');
  for (const c of page.invoked('tovra_durvel_chunk')) assert.match(c.args.data, /^[A-Za-z0-9+/]*={0,2}$/);

  const r = replies(page);
  assert.deepEqual(r.filter((x) => x.op === 'state'), [
    { op: 'state', key: 'player', state: 'downloading' },
    { op: 'state', key: 'player', state: 'verifying' },
    { op: 'state', key: 'player', state: 'installing' },
    { op: 'state', key: 'player', state: 'installed', path: '/opt/tovra/player' },
  ]);
  const progress = r.filter((x) => x.op === 'progress');
  assert.deepEqual(progress.at(-1), { op: 'progress', key: 'player', received: file.length, total: file.length, rate: 0 });
  assert.equal(r.indexOf(progress.at(-1)) + 1, r.findIndex((x) => x.state === 'verifying'));
});

test('progress replies are at least 500 ms apart and carry the rate since the last one', async () => {
  const piece = new Uint8Array(1000);
  // Clock reading for each read of the body: the response arrives at 0.
  const times = [100, 499, 600, 900, 1099, 1100, 5000, 5000];
  let clock = 0;
  const srv = server({ pieces: times.slice(0, -1).map(() => piece), beforeRead: (i) => { clock = times[i]; } });
  const page = catalogue({ srv });
  page.win.performance.now = () => clock;
  await install(page, {});
  const progress = replies(page).filter((x) => x.op === 'progress');
  assert.deepEqual(progress, [
    { op: 'progress', key: 'player', received: 3000, total: 0, rate: 3000 * 1000 / 600 },
    { op: 'progress', key: 'player', received: 6000, total: 0, rate: 3000 * 1000 / 500 },
    { op: 'progress', key: 'player', received: 7000, total: 0, rate: 1000 * 1000 / 3900 },
    { op: 'progress', key: 'player', received: 7000, total: 7000, rate: 0 },
  ]);
  assert.deepEqual(page.invoked('tovra_durvel_begin')[0].args, { filename: 'Tovra Player 1.2.exe', total: null });
});

test('expected total: Content-Length, else the catalogue size', async () => {
  const cases = [
    // [headers, size, begin total, final progress total]; 5000 bytes arrive
    [{ 'Content-Length': '7000' }, 5000, 7000, 7000],
    [{ 'Content-Length': '0' }, 5000, 5000, 5000],
    [{}, 5000, 5000, 5000],
    [{ 'Content-Length': 'many' }, undefined, null, 5000],
    [{}, 0, null, 5000],
    [{}, '5000', null, 5000],
  ];
  for (const [headers, size, total, finalTotal] of cases) {
    const page = catalogue({ srv: server({ pieces: [new Uint8Array(5000)], headers }) });
    await install(page, { size });
    const what = `${JSON.stringify(headers)} ${size}`;
    assert.deepEqual(page.invoked('tovra_durvel_begin')[0].args.total, total, what);
    assert.equal(replies(page).filter((x) => x.op === 'progress').at(-1).total, finalTotal, what);
    assert.equal(states(page).at(-1), 'installed', what);
  }
});

test('the catalogue size is checked with 4096 bytes of tolerance', async () => {
  const received = 10000;
  const cases = [
    [received + 4096, 'installed'],
    [received - 4096, 'installed'],
    [received + 4097, 'failed'],
    [received - 4097, 'failed'],
    [0, 'installed'],
    [undefined, 'installed'],
  ];
  for (const [size, end] of cases) {
    const page = catalogue({ srv: server({ pieces: [new Uint8Array(received)] }) });
    await install(page, { size });
    const last = replies(page).at(-1);
    if (end === 'failed') {
      assert.deepEqual(last, { op: 'state', key: 'player', state: 'failed', reason: 'size differs from the catalogue' });
      assert.deepEqual(page.calls.map((c) => c.cmd), ['tovra_durvel_begin', 'tovra_durvel_chunk', 'tovra_durvel_cancel']);
    } else {
      assert.equal(last.state, 'installed', String(size));
    }
  }
});

test('file names', async () => {
  const cases = [
    [`https://${D}/a/setup%2Dv2.msi`, 'setup-v2.msi'],
    [`https://${D}/a/b/?q=/c/d.exe`, 'player.exe'],
    [`https://${D}/`, 'player.exe'],
    [`https://${D}/a/%D8%AA%D9%88.exe`, '\u062a\u0648.exe'],
  ];
  for (const [url, filename] of cases) {
    const page = catalogue({ srv: server({ pieces: [new Uint8Array(1)] }) });
    await install(page, { url });
    assert.equal(page.invoked('tovra_durvel_begin')[0].args.filename, filename, url);
  }
});

test('a malformed file name ends the install instead of leaving it stuck', async () => {
  const srv = server({ pieces: [new Uint8Array(1)] });
  const page = catalogue({ srv });
  await install(page, { url: `https://${D}/a/bad%E0%A4%A.exe` });
  assert.deepEqual(replies(page), [{ op: 'state', key: 'player', state: 'failed', reason: 'malformed file name' }]);
  assert.deepEqual(srv.requests, []);
  assert.deepEqual(page.calls, []);
  // The same key can be installed afterwards.
  page.posted.length = 0;
  await install(page, {});
  assert.equal(states(page).at(-1), 'installed');
});

test('failures end with one state reply and one cancel to the shell', async () => {
  const cases = [
    // [what, server, commands, reason]
    ['not found', server({ status: 404 }), {}, 'download 404'],
    ['no body', (() => { const s = server(); const f = s.fetch; s.fetch = (u, o) => f(u, o).then((r) => ({ ...r, body: null })); return s; })(),
      {}, 'download 200'],
    ['network', server({ fail: new TypeError('Load failed') }), {}, 'Load failed'],
    ['begin refused', server({ pieces: [new Uint8Array(1)] }), { tovra_durvel_begin: () => Promise.reject('disk full') }, 'disk full'],
    ['chunk refused', server({ pieces: [new Uint8Array(1)] }), { tovra_durvel_chunk: () => Promise.reject('bad chunk') }, 'bad chunk'],
    ['install refused', server({ pieces: [new Uint8Array(1)] }), { tovra_durvel_install: () => Promise.reject('signature') }, 'signature'],
    ['broken read', server({ pieces: [new Uint8Array(1)], beforeRead: () => { throw 'torn'; } }), {}, 'torn'],
  ];
  for (const [what, srv, commands, reason] of cases) {
    const page = catalogue({ srv, commands: { ...commands, tovra_durvel_cancel: () => Promise.reject('nothing to cancel') } });
    await install(page, {});
    assert.deepEqual(replies(page).at(-1), { op: 'state', key: 'player', state: 'failed', reason }, what);
    assert.equal(page.invoked('tovra_durvel_cancel').length, 1, what);
    assert.deepEqual(page.invoked('tovra_durvel_cancel')[0].args, {}, what);
    assert.equal(states(page).filter((s) => s === 'failed').length, 1, what);
  }
});

test('installer exit codes', async () => {
  const cases = [
    [{ exit: 0 }, { state: 'installed', path: '' }],
    [{ exit: 3 }, { state: 'failed', reason: 'installer exit 3' }],
    [{ exit: -1 }, { state: 'failed', reason: 'installer exit -1' }],
    [null, { state: 'failed', reason: 'installer exit ?' }],
    [{}, { state: 'failed', reason: 'installer exit ?' }],
  ];
  for (const [result, end] of cases) {
    const page = catalogue({ srv: server({ pieces: [new Uint8Array(1)] }), commands: { tovra_durvel_install: () => result } });
    await install(page, {});
    assert.deepEqual(replies(page).at(-1), { op: 'state', key: 'player', ...end }, JSON.stringify(result));
    assert.deepEqual(page.invoked('tovra_durvel_install')[0].args, { kind: null });
    assert.equal(page.invoked('tovra_durvel_cancel').length, 0);
  }
});

test('cancel during the download', async () => {
  for (const abortable of [true, false]) {
    const gate = deferred();
    const srv = server({
      pieces: [new Uint8Array(10), new Uint8Array(10), new Uint8Array(10)],
      beforeRead: (i) => (i === 1 ? gate.promise : undefined),
    });
    const page = catalogue({ srv });
    if (!abortable) page.win.AbortController = undefined;
    page.send(request({ op: 'install', key: 'player', url: FILE }));
    await waitFor(() => srv.reads() === 2, 'the second read');
    page.send(request({ op: 'cancel', key: 'other' }));
    page.send(request({ op: 'cancel', key: 'player' }));
    page.send(request({ op: 'cancel', key: 'player' }));
    gate.resolve();
    await waitFor(() => finished(page), 'the end');
    assert.deepEqual(replies(page).at(-1), {
      op: 'state', key: 'player', state: 'cancelled',
      reason: abortable ? 'The operation was aborted.' : 'cancelled',
    });
    assert.equal(srv.requests[0].options.signal ? srv.requests[0].options.signal.aborted : false, abortable);
    assert.deepEqual(page.calls.map((c) => c.cmd), ['tovra_durvel_begin', 'tovra_durvel_cancel']);
  }
});

test('a cancel for another key leaves the install alone', async () => {
  const srv = server({ pieces: [new Uint8Array(10)], beforeRead: (i) => (i === 0 ? settle() : undefined) });
  const page = catalogue({ srv });
  page.send(request({ op: 'install', key: 'player', url: FILE }));
  page.send(request({ op: 'cancel', key: 'other' }));
  await waitFor(() => finished(page), 'the end');
  assert.equal(states(page).at(-1), 'installed');
  assert.equal(page.invoked('tovra_durvel_cancel').length, 0);
});

test('one install at a time', async () => {
  const gate = deferred();
  const srv = server({ pieces: [new Uint8Array(10)], beforeRead: (i) => (i === 0 ? gate.promise : undefined) });
  const page = catalogue({ srv });
  page.send(request({ op: 'install', key: 'player', url: FILE }));
  await waitFor(() => srv.reads() === 1, 'the first read');
  page.send(request({ op: 'install', key: 'player', url: FILE }));
  page.send(request({ op: 'install', key: 'editor', url: `https://${D}/editor.exe` }));
  await waitFor(() => replies(page).some((r) => r.key === 'editor'), 'the refusal');
  assert.deepEqual(replies(page).filter((r) => r.key === 'editor'),
    [{ op: 'state', key: 'editor', state: 'failed', reason: 'another install is running' }]);
  gate.resolve();
  await waitFor(() => states(page).includes('installed'), 'the first install');
  assert.equal(srv.requests.length, 1);
  assert.deepEqual(states(page), ['downloading', 'failed', 'verifying', 'installing', 'installed']);
  assert.equal(page.invoked('tovra_durvel_cancel').length, 0);

  page.posted.length = 0;
  page.send(request({ op: 'install', key: 'editor', url: `https://${D}/editor.exe` }));
  await waitFor(() => finished(page), 'the second install');
  assert.deepEqual(states(page), ['downloading', 'verifying', 'installing', 'installed']);
  assert.equal(page.invoked('tovra_durvel_begin')[1].args.filename, 'editor.exe');
});
