// Loads the desktop bridge script as the shell compiles it in and runs it
// against a jsdom page, or against a small stand-in window where a test must
// see navigation and the clock.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

export const MAKER_DOMAIN = process.env.TOVRA_MAKER_DOMAIN || 'tovra.example';
export const PANEL_ORIGIN = `https://panel.${MAKER_DOMAIN}`;

// The build writes the script with the domain filled in and points
// TOVRA_BRIDGE_JS at it; run by hand, the source is filled in the same way.
function loadScript() {
  if (process.env.TOVRA_BRIDGE_JS) return readFileSync(process.env.TOVRA_BRIDGE_JS, 'utf8');
  const source = readFileSync(new URL('../../src/shell/bridge/desktop_bridge.js', import.meta.url), 'utf8');
  return source.replaceAll('@TOVRA_BRIDGE_MAKER_DOMAIN@', MAKER_DOMAIN);
}
export const SCRIPT = loadScript();

// The ready signal goes out on the page's own clock, a frame and 120 ms after
// the load; it has tests of its own (with their own pages). This page takes
// it on itself, so that a test's calls are only those the test drives, however
// long the test runs.
const PAGE = '<!doctype html><html><head><meta name="tovra-splash" content="manual"></head>' +
  '<body><iframe></iframe></body></html>';

// A page in jsdom with stubbed page API objects. `commands` maps a command
// name to a function of its arguments giving the result (or a promise);
// a command without an entry answers null. Every invoke is recorded in
// `calls`; every postMessage to the page's own window in `posted`.
export function openPage({
  url = `${PANEL_ORIGIN}/app/vantu`,
  html = PAGE,
  publicApi = true,
  internalApi = true,
  commands = {},
  fetch,
  run = true,
} = {}) {
  const dom = new JSDOM(html, { url, runScripts: 'outside-only', pretendToBeVisual: true });
  const win = dom.window;
  const calls = [];
  const invoker = (api) => (cmd, args) => {
    calls.push({ api, cmd, args: args === undefined ? undefined : structuredClone(args) });
    const command = commands[cmd];
    if (!command) return Promise.resolve(null);
    // A command function that throws makes the invoke itself throw.
    return Promise.resolve(command(args));
  };
  if (publicApi) win.__TOVRA__ = { core: { invoke: invoker('public') } };
  if (internalApi) win.__TOVRA_INTERNALS__ = { invoke: invoker('internal') };
  if (fetch) win.fetch = fetch;
  const posted = [];
  win.postMessage = (data, targetOrigin) => posted.push({ data: structuredClone(data), targetOrigin });
  const page = {
    dom,
    win,
    calls,
    posted,
    commands,
    run: () => win.eval(SCRIPT),
    // A message event as the browser delivers it.
    send(data, { origin = win.origin, source = win } = {}) {
      win.dispatchEvent(new win.MessageEvent('message', { data, origin, source }));
    },
    // A child frame of the page whose postMessage is recorded too.
    frame() {
      const child = win.document.querySelector('iframe').contentWindow;
      const received = [];
      child.postMessage = (data, targetOrigin) => received.push({ data: structuredClone(data), targetOrigin });
      return { window: child, received };
    },
    invoked: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
  if (run) page.run();
  return page;
}

// A stand-in window for the launcher scope guard: its location records
// replace(), its storage and clock are the test's.
export function standInWindow({ start, here, referrer = '', storage = new MemoryStorage(), top = true }) {
  const url = new URL(here);
  const navigations = [];
  const w = {
    URL,
    __QX_PANEL_URL: start,
    document: { referrer },
    location: {
      href: url.href,
      origin: url.origin,
      pathname: url.pathname,
      replace: (to) => navigations.push(to),
    },
    addEventListener() {},
  };
  Object.defineProperty(w, 'sessionStorage', {
    get() {
      if (storage instanceof Error) throw storage;
      return storage;
    },
  });
  w.top = top ? w : {};
  return { window: w, navigations };
}

export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
}

// Runs the script against a stand-in window, with Date.now() at `now`.
export function runWithStandIn(w, now) {
  const FakeDate = { now: () => now };
  new Function('window', 'Date', SCRIPT)(w, FakeDate);
}

// Waits for cond() to hold, letting the page's promises and timers run.
export async function waitFor(cond, what = 'condition', limitMs = 10000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = cond();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// Lets every promise chain that can already go on run to its end: the stubs
// answer at once, so one turn of the event loop is enough.
export function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
