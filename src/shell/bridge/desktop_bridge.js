// Desktop bridge of the Tovra shell.
//
// Runs at document start in the main window (every frame) and in secondary
// windows (top frame), after the window's own globals (__QX_PANEL_URL, ...)
// and after the page API has placed window.__TOVRA__ and
// window.__TOVRA_INTERNALS__, before any script of the page itself.
//
// Four independent blocks, run in this order: the speech bridge, the launcher
// scope guard, the program-installer bridge and the ready signal. Each is a
// function of the window it serves and keeps its state to itself; no block may
// break the page, so every outside call is guarded.
//
// The maker's domain below is filled in by the build from TOVRA_MAKER_DOMAIN.
(function (win) {
  'use strict';

  const MAKER_DOMAIN = String('@TOVRA_BRIDGE_MAKER_DOMAIN@').toLowerCase();

  // Text of a rejection: the page API rejects with the command's error text
  // (a string); browser failures are Error objects with a message.
  function failureText(e) {
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The page's own origin as the HTML origin serialises it ("null" for a
  // sandboxed document).
  function ownOrigin(w) {
    try {
      if (typeof w.origin === 'string') return w.origin;
      return w.location.origin;
    } catch (e) {
      return '';
    }
  }

  function escapeRegExp(s) {
    return s.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&');
  }

  // ---------------------------------------------------------------------
  // Speech bridge: panel pages post "tovra.tts.*" messages to their parent,
  // which in a top-level shell window is the window itself. They are served
  // by the shell's speech commands when the desktop has a speech tool.
  function speechBridge(w) {
    if (w.__TOVRA_DESKTOP_BRIDGE_INSTALLED__) return;
    w.__TOVRA_DESKTOP_BRIDGE_INSTALLED__ = true;
    w.__TOVRA_DESKTOP__ = true;

    const LONGEST_TEXT = 400;  // UTF-16 code units
    const DEFAULT_LANG = 'fa-IR';

    function trustedSender(origin) {
      if (origin === ownOrigin(w)) return true;
      let host;
      try {
        host = new w.URL(origin).hostname;
      } catch (e) {
        return false;
      }
      return host === MAKER_DOMAIN || host.endsWith('.' + MAKER_DOMAIN) ||
          host === 'localhost' || host === '127.0.0.1';
    }

    // A promise from the public invoke, or null when there is none.
    function invoke(cmd, args) {
      try {
        const api = w.__TOVRA__;
        const core = api && api.core;
        if (!core || typeof core.invoke !== 'function') return null;
        const p = core.invoke(cmd, args);
        return p && typeof p.then === 'function' ? p : Promise.resolve(p);
      } catch (e) {
        return null;
      }
    }

    function quietly(p) {
      if (p) p.then(() => {}, () => {});
    }

    // Asked once per page. While the first probe runs, further questions get
    // the current answer (false), so a message that overtakes the probe is
    // not served.
    let probed = false;
    let available = false;
    function probe() {
      if (probed) return Promise.resolve(available);
      probed = true;
      const p = invoke('tts_available', {});
      if (!p) {
        available = false;
        return Promise.resolve(false);
      }
      return p.then(
          (result) => {
            available = !!result;
            return available;
          },
          () => {
            available = false;
            return false;
          });
    }

    // The first 400 code units, never ending in half a surrogate pair.
    function spokenText(value) {
      if (typeof value !== 'string') return '';
      let cut = value.slice(0, LONGEST_TEXT);
      if (value.length > LONGEST_TEXT) {
        const last = cut.charCodeAt(cut.length - 1);
        if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1) + '\ufffd';
      }
      return cut.trim();
    }

    function speak(data) {
      const text = spokenText(data.text);
      if (!text) return;
      const lang = typeof data.lang === 'string' ? data.lang : DEFAULT_LANG;
      const rate = typeof data.rate === 'number' && data.rate > 0 && data.rate <= 2 ? data.rate : 1.0;
      probe().then((ok) => {
        if (ok) quietly(invoke('tts_speak', { text, lang, rate }));
      });
    }

    function stop() {
      if (available) quietly(invoke('tts_stop', {}));
    }

    function ping(event) {
      const origin = event.origin;
      const target = event.source || w;
      probe().then((ok) => {
        if (!ok) return;
        try {
          target.postMessage({ type: 'tovra.tts.pong' }, origin === 'null' ? '*' : origin);
        } catch (e) {
          // The sender went away or its origin cannot be a target.
        }
      });
    }

    w.addEventListener('message', (event) => {
      try {
        const data = event.data;
        if (!data || typeof data !== 'object') return;
        const type = data.type;
        if (typeof type !== 'string' || !type.startsWith('tovra.tts.')) return;
        if (!trustedSender(event.origin)) return;
        if (type === 'tovra.tts.speak') speak(data);
        else if (type === 'tovra.tts.stop') stop();
        else if (type === 'tovra.tts.ping') ping(event);
      } catch (e) {
        // A message we cannot read is not ours.
      }
    });
  }

  // ---------------------------------------------------------------------
  // Launcher scope guard: a panel page that lands on the ecosystem's launcher
  // (the site root of the panel's own origin) is sent back to its start
  // address, at most three times in a row within 15 s of each other.
  function scopeGuard(w) {
    if (w.__QX_SCOPE_GUARD__) return;
    w.__QX_SCOPE_GUARD__ = true;

    const KEEP_PARAMS = ['auth', 'next', 'redirect', 'share', 'tovra_sso', 'signin', 'login', 'ticket'];
    const LAUNCHER_PATHS = ['', '/', '/index.html', '/index.htm', '/home'];
    const BROWSER_PATH = '/app/browser';
    const BOUNCE_KEY = 'tovra.scope.bounce';
    const BOUNCE_WINDOW_MS = 15000;
    const MAX_BOUNCES = 3;
    const MAX_ADDRESS_BOUNCES = 2;

    function parse(text) {
      try {
        return new w.URL(String(text));
      } catch (e) {
        return null;
      }
    }

    // Opaque origins ("null") are never the same origin as anything.
    function sameOrigin(a, b) {
      return a.origin !== 'null' && a.origin === b.origin;
    }

    // The address to go back to, or '' to leave the page alone. No side effects.
    function scopeTarget(start, here, referrer) {
      const s = parse(start);
      const h = parse(here);
      if (!s || !h) return '';
      if (!sameOrigin(s, h)) return '';
      const m = /^\/app\/[^/]+/.exec(s.pathname);
      if (!m) return '';
      const own = m[0];
      if (own === BROWSER_PATH) return '';
      const path = h.pathname;
      if (path === own || path.startsWith(own + '/')) return '';
      for (const key of KEEP_PARAMS) {
        if (h.searchParams.has(key)) return '';
      }
      if (LAUNCHER_PATHS.includes(path)) return s.href;
      if (referrer) {
        const r = parse(referrer);
        if (r && sameOrigin(r, s) && LAUNCHER_PATHS.includes(r.pathname)) return s.href;
      }
      return '';
    }
    w.__qxScopeTarget = scopeTarget;

    if (w.top !== w) return;

    try {
      const start = w.__QX_PANEL_URL;
      if (typeof start !== 'string' || !start) return;
      const here = w.location.href;
      let referrer = '';
      try {
        referrer = String(w.document.referrer || '');
      } catch (e) {
        referrer = '';
      }
      const target = scopeTarget(start, here, referrer);
      if (!target) return;

      // Counter in session storage: returns in a row, each within 15 s of the
      // one before.
      let stored = true;
      try {
        const storage = w.sessionStorage;
        let count = 0;
        const raw = storage.getItem(BOUNCE_KEY);
        if (raw !== null && raw !== undefined) {
          const last = JSON.parse(raw);
          if (last && typeof last === 'object' && typeof last.t === 'number' &&
              Date.now() - last.t < BOUNCE_WINDOW_MS && typeof last.n === 'number') {
            count = last.n | 0;
          }
        }
        if (count >= MAX_BOUNCES) return;
        storage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: Date.now() }));
      } catch (e) {
        stored = false;
      }
      if (stored) {
        w.location.replace(target);
        return;
      }

      // Without storage the address carries the counter.
      let count = 0;
      const m = /[?&]qxb=(\d+)/.exec(here);
      if (m) count = Math.min(Number(m[1]), 0x7fffffff);
      if (count >= MAX_ADDRESS_BOUNCES) return;
      try {
        const next = new w.URL(target);
        next.searchParams.set('qxb', String(count + 1));
        w.location.replace(next.href);
      } catch (e) {
        // Leave the page where it is.
      }
    } catch (e) {
      // The guard never breaks a page.
    }
  }

  // ---------------------------------------------------------------------
  // Program-installer bridge: the catalogue page asks, by window messages to
  // itself, for the installed programs, a launch, or an install. An install
  // downloads the file here (with the user's cookies) and hands it to the
  // shell in base64 chunks, then lets the shell run it.
  function installerBridge(w) {
    const ACTIVE_PATH = '/app/durvel-desktop';
    const CHUNK_BYTES = 2 * 1024 * 1024;
    const PROGRESS_MS = 500;
    const SIZE_TOLERANCE = 4096;
    const SLICE_BYTES = 32768;
    const ADDRESS = new RegExp('^https://(?:[a-z0-9-]+\\.)*' + escapeRegExp(MAKER_DOMAIN) + '/', 'i');

    let path;
    try {
      path = w.location.pathname;
    } catch (e) {
      return;
    }
    if (path !== ACTIVE_PATH && !path.startsWith(ACTIVE_PATH + '/')) return;

    function publicInvoke() {
      const api = w.__TOVRA__;
      const core = api && api.core;
      return core && typeof core.invoke === 'function' ? core.invoke.bind(core) : null;
    }
    function internalInvoke() {
      const internals = w.__TOVRA_INTERNALS__;
      return internals && typeof internals.invoke === 'function' ? internals.invoke.bind(internals) : null;
    }
    if (!publicInvoke() && !internalInvoke()) return;

    function call(cmd, args) {
      try {
        const fn = publicInvoke() || internalInvoke();
        if (!fn) return Promise.reject(new Error('no shell'));
        return Promise.resolve(fn(cmd, args || {}));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    function reply(fields) {
      try {
        w.postMessage(Object.assign({ tovraDurvelReply: 1 }, fields), w.location.origin);
      } catch (e) {
        // Nobody to tell.
      }
    }

    function now() {
      const perf = w.performance;
      return perf && typeof perf.now === 'function' ? perf.now() : Date.now();
    }

    function toBase64(bytes) {
      let binary = '';
      for (let i = 0; i < bytes.length; i += SLICE_BYTES) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE_BYTES));
      }
      return w.btoa(binary);
    }

    // One install at a time: the shell holds one catalogue download, so a
    // second install would overwrite the first one's file.
    let current = null;

    async function install(request) {
      const key = request.key;
      if (current) {
        if (current.key === key) return;
        reply({ op: 'state', key, state: 'failed', reason: 'another install is running' });
        return;
      }

      let address;
      if (typeof request.url === 'string') {
        try {
          address = new w.URL(request.url, w.location.href).href;
        } catch (e) {
          address = request.url;
        }
      } else {
        address = String(request.url);
      }
      if (!ADDRESS.test(address)) {
        reply({ op: 'state', key, state: 'failed', reason: 'not a Tovra address' });
        return;
      }

      const record = {
        key,
        cancelled: false,
        abort: typeof w.AbortController === 'function' ? new w.AbortController() : null,
      };
      current = record;
      const forget = () => {
        if (current === record) current = null;
      };

      const segment = address.split('?')[0].split('/').pop();
      let filename;
      try {
        filename = segment ? decodeURIComponent(segment) : String(key) + '.exe';
      } catch (e) {
        forget();
        reply({ op: 'state', key, state: 'failed', reason: 'malformed file name' });
        return;
      }

      const size = typeof request.size === 'number' && Number.isFinite(request.size) ? request.size : 0;
      reply({ op: 'state', key, state: 'downloading' });
      try {
        const options = { credentials: 'include' };
        if (record.abort) options.signal = record.abort.signal;
        const response = await w.fetch(address, options);
        if (!response.ok || !response.body) throw new Error('download ' + response.status);
        let lastAt = now();
        let lastReceived = 0;

        const length = Number(response.headers.get('content-length'));
        const total = length ? length : (size ? size : 0);
        await call('tovra_durvel_begin', { filename, total: total ? total : null });

        let pieces = [];
        let buffered = 0;
        let received = 0;
        const flush = async () => {
          if (buffered === 0) return;
          const bytes = new Uint8Array(buffered);
          let offset = 0;
          for (const piece of pieces) {
            bytes.set(piece, offset);
            offset += piece.byteLength;
          }
          pieces = [];
          buffered = 0;
          await call('tovra_durvel_chunk', { data: toBase64(bytes) });
        };

        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          if (record.cancelled) throw new Error('cancelled');
          const piece = value instanceof Uint8Array ? value : new Uint8Array(value);
          pieces.push(piece);
          buffered += piece.byteLength;
          received += piece.byteLength;
          const at = now();
          if (at - lastAt >= PROGRESS_MS) {
            reply({ op: 'progress', key, received, total, rate: (received - lastReceived) * 1000 / (at - lastAt) });
            lastAt = at;
            lastReceived = received;
          }
          if (buffered >= CHUNK_BYTES) await flush();
        }
        await flush();
        reply({ op: 'progress', key, received, total: total ? total : received, rate: 0 });
        reply({ op: 'state', key, state: 'verifying' });
        if (size && Math.abs(received - size) > SIZE_TOLERANCE) {
          throw new Error('size differs from the catalogue');
        }
        reply({ op: 'state', key, state: 'installing' });
        const result = await call('tovra_durvel_install', { kind: request.kind == null ? null : request.kind });
        forget();
        if (result && result.exit === 0) {
          reply({ op: 'state', key, state: 'installed', path: result.path == null ? '' : String(result.path) });
        } else {
          const code = result && result.exit != null ? result.exit : '?';
          reply({ op: 'state', key, state: 'failed', reason: 'installer exit ' + code });
        }
      } catch (e) {
        const cancelled = record.cancelled;
        forget();
        call('tovra_durvel_cancel', {}).then(() => {}, () => {});
        reply({ op: 'state', key, state: cancelled ? 'cancelled' : 'failed', reason: failureText(e) });
      }
    }

    function cancel(key) {
      if (!current || current.key !== key) return;
      current.cancelled = true;
      try {
        if (current.abort) current.abort.abort();
      } catch (e) {
        // The download ends at the next piece all the same.
      }
    }

    w.addEventListener('message', (event) => {
      try {
        if (event.source !== w) return;
        const data = event.data;
        if (!data || typeof data !== 'object' || data.tovraDurvel !== 1) return;
        const id = data.id;
        switch (data.op) {
          case 'hello':
            reply({ op: 'hello', ok: true });
            break;
          case 'installed':
            call('tovra_durvel_installed', {}).then(
                (apps) => reply({ op: 'installed', id, apps: apps || [] }),
                () => reply({ op: 'installed', id, apps: [] }));
            break;
          case 'launch':
            call('tovra_durvel_launch', { path: data.path == null ? '' : String(data.path) }).then(
                () => reply({ op: 'launched', id }),
                (e) => reply({ op: 'launched', id, error: String(e) }));
            break;
          case 'cancel':
            cancel(data.key);
            break;
          case 'install':
            install(data);
            break;
          default:
            break;
        }
      } catch (e) {
        // Not a request we can read.
      }
    });

    reply({ op: 'hello', ok: true });
  }

  // ---------------------------------------------------------------------
  // Ready signal: once the top document has loaded and painted, tell the
  // shell so that the splash can close. A page that marks itself with
  // <meta name="tovra-splash" content="manual"> reports ready on its own.
  function readySignal(w) {
    const READY_DELAY_MS = 120;
    const internals = w.__TOVRA_INTERNALS__;
    if (!internals || typeof internals.invoke !== 'function') return;
    if (w.top !== w) return;

    function manual() {
      const metas = w.document.querySelectorAll('meta[name="tovra-splash"]');
      for (const meta of metas) {
        if (meta.getAttribute('content') === 'manual') return true;
      }
      return false;
    }

    function ready() {
      try {
        if (manual()) return;
        w.requestAnimationFrame(() => {
          w.setTimeout(() => {
            try {
              Promise.resolve(w.__TOVRA_INTERNALS__.invoke('tovra_app_ready')).then(() => {}, () => {});
            } catch (e) {
              // The splash closes on its own time-out.
            }
          }, READY_DELAY_MS);
        });
      } catch (e) {
        // As above.
      }
    }

    try {
      if (w.document.readyState === 'complete') ready();
      else w.addEventListener('load', ready, { once: true });
    } catch (e) {
      // As above.
    }
  }

  speechBridge(win);
  scopeGuard(win);
  installerBridge(win);
  readySignal(win);
})(window);
