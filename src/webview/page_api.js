// Page API of the Tovra shell, injected at document start into the top frame
// of every page of the shell's windows, before any other script. The native
// side replaces the invoke-key placeholder below with the per-run key; the
// key lives only in this closure.
(function () {
  'use strict';
  const KEY = '@TOVRA_INVOKE_KEY@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tovra;
  if (!channel || window.__TOVRA__) return;

  // Captured now, before any page script could replace them.
  const post = channel.postMessage.bind(channel);
  const PromiseCtor = Promise;
  const reject = (text) => PromiseCtor.reject(text);
  const isView = ArrayBuffer.isView;
  const ArrayBufferCtor = ArrayBuffer;
  const Uint8ArrayCtor = Uint8Array;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const MapCtor = Map;
  const fromCharCode = String.fromCharCode;
  const parseJson = JSON.parse;
  const keysOf = Object.keys;
  const isArray = Array.isArray;
  const isWellFormed = String.prototype.isWellFormed;
  const toWellFormed = String.prototype.toWellFormed;
  const encodeBase64 = window.btoa.bind(window);
  const queueError = (e) => setTimeout(() => { throw e; }, 0);
  const stringify = JSON.stringify;
  const LONG_TEXT = 1 << 16;
  const assign = Object.assign;
  const randomValues = window.crypto.getRandomValues.bind(window.crypto);
  // A lone surrogate as JSON.stringify escapes it (after an even run of
  // backslashes, so an escaped backslash before "ud800" does not count).
  const lone = /(^|[^\\])(\\\\)*\\ud[89a-f][0-9a-f]{2}/i;

  // The native side rejects with the command's error text; WebKit hands it
  // over as an Error whose message is that text.
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Raw bytes cross as base64: WebKit hands a typed array to the native side
  // as a plain object of indices.
  function base64(view) {
    const bytes = new Uint8ArrayCtor(view.buffer, view.byteOffset, view.byteLength);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return encodeBase64(binary);
  }

  // The native side takes the arguments' texts as UTF-8, in which a lone
  // surrogate has no form: such a text crosses with U+FFFD in its place.
  function wellFormedArgs(args) {
    if (!toWellFormed || args === null || typeof args !== 'object') return args;
    let copy = null;
    for (const k of keysOf(args)) {
      const v = args[k];
      if (typeof v === 'string' && !isWellFormed.call(v)) {
        if (!copy) copy = isArray(args) ? args.slice() : { ...args };
        copy[k] = toWellFormed.call(v);
      }
    }
    return copy || args;
  }

  // The usual message is one text, which the engine carries between its
  // processes several times faster than an object:
  //   KEY 'a' <name as JSON> '\n' <args as JSON> ['\n' <name as JSON> '\n' <text>]
  //   KEY 'b' <name as JSON> '\n' <bytes in base64>
  // or, for a long text argument, [<all before the text>, <text>].
  // JSON.stringify writes no raw line feed. The longest text argument of an
  // arguments object goes last as it is: a chunk of several MiB is then
  // neither escaped here nor parsed there. Arguments that JSON.stringify
  // cannot write (a cycle, a BigInt) or that hold a lone surrogate below
  // the top level cross as an object, read on the native side as before.
  function textMessage(name, args) {
    let raw = null;
    let rest = args;
    if (args !== null && typeof args === 'object' && !isArray(args) && !('toJSON' in args)) {
      let longest = -1;
      for (const k of keysOf(args)) {
        const v = args[k];
        if (typeof v === 'string' && v.length > longest) { raw = k; longest = v.length; }
      }
      if (raw !== null) {
        rest = assign({}, args);
        delete rest[raw];
      }
    }
    let json;
    try {
      json = stringify(rest);
    } catch (e) {
      return null;
    }
    if (json === undefined || lone.test(json)) return null;
    const head = KEY + 'a' + stringify(name) + '\n' + json;
    if (raw === null) return head;
    const text = args[raw];
    // A long text is not joined to the rest: joining would copy it.
    if (text.length >= LONG_TEXT) return [head + '\n' + stringify(raw) + '\n', text];
    return head + '\n' + stringify(raw) + '\n' + text;
  }

  function invoke(cmd, args) {
    let sent;
    try {
      const name = String(cmd);
      let message;
      if (args instanceof ArrayBufferCtor) {
        message = KEY + 'b' + stringify(name) + '\n' + base64(new Uint8ArrayCtor(args));
      } else if (isView(args)) {
        message = KEY + 'b' + stringify(name) + '\n' + base64(args);
      } else {
        // Built as literals only: assigning properties could run a setter
        // that a page planted on Object.prototype and hand it the key.
        const a = args === undefined ? {} : wellFormedArgs(args);
        message = textMessage(name, a);
        if (message === null) message = { key: KEY, cmd: name, args: a };
      }
      sent = post(message);
    } catch (e) {
      return reject(errorText(e));
    }
    // A value arrives as its JSON text, so objects keep the order of their
    // keys; an error as its text behind a '!', which no JSON text starts with.
    return PromiseCtor.resolve(sent).then((answer) => {
      if (answer.charCodeAt(0) === 33) throw answer.slice(1);
      return parseJson(answer);
    }, (e) => { throw errorText(e); });
  }

  // This document's token: every batch of events carries the token of the
  // document it was made for, and one made for another (the page before
  // this one in the same view) is not run here. It is sent only with this
  // document's own listen and unlisten calls: a page that learns it learns
  // its own.
  const DOC = (() => {
    const bytes = new Uint8ArrayCtor(16);
    randomValues(bytes);
    let hex = '';
    for (let i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return hex;
  })();

  // Event listeners of this page by id, each entered once its listen was
  // admitted; the native side knows which names this page listens to and
  // calls dispatch_batch with the events emitted to them. Bound now, so no
  // page script can reach the table through Map's prototype.
  const listeners = new MapCtor();
  const addListener = MapCtor.prototype.set.bind(listeners);
  const removeListener = MapCtor.prototype.delete.bind(listeners);
  const eachListener = MapCtor.prototype.forEach.bind(listeners);
  let nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== 'function') return reject('event handler must be a function');
    const id = nextId++;
    const name = String(event);
    return invoke('plugin:event|listen', { event: name, handler: id, doc: DOC }).then(() => {
      addListener(id, { event: name, handler });
      return () => unlisten(name, id);
    });
  }

  function unlisten(event, id) {
    removeListener(id);
    return invoke('plugin:event|unlisten', { event: String(event), id, doc: DOC });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', {
      target: String(target), event: String(event), payload: payload === undefined ? null : payload });
  }

  function dispatch(event, payload) {
    eachListener((entry, id) => {
      if (entry.event !== event) return;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        queueError(e);
      }
    });
  }

  // A batch of events from the native side, [name, payload, name, payload,
  // ...], for the document whose token is doc.
  function dispatchBatch(doc, text) {
    if (doc !== DOC) return;
    const a = parseJson(text);
    for (let i = 0; i + 1 < a.length; i += 2) dispatch(a[i], a[i + 1]);
  }

  function publish(name, value) {
    defineProperty(window, name, { value: freeze(value), writable: false, configurable: false, enumerable: false });
  }

  publish('__TOVRA__', {
    core: freeze({ invoke }),
    event: freeze({ listen, unlisten, emit, emit_to: emitTo }),
  });
  publish('__TOVRA_INTERNALS__', { invoke, dispatch_event: dispatch, dispatch_batch: dispatchBatch });
})();
