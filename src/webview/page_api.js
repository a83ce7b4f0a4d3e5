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
  const postMessage = channel.postMessage.bind(channel);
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
  const SetCtor = Set;
  // How deep arguments may nest, as the native side allows: far deeper, the
  // engine neither writes them as JSON nor hands them over as an object.
  const MAX_DEPTH = 1000;
  const assign = Object.assign;
  const randomValues = window.crypto.getRandomValues.bind(window.crypto);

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

  // A message as an object crosses as UTF-8 texts, in which a lone surrogate
  // has no form: such a text crosses with U+FFFD in its place.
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

  // Whether a value nests arrays and objects deeper than MAX_DEPTH (the
  // value itself is the first level), walked without recursion.
  function nestedTooDeep(value) {
    const values = [value];
    const depths = [1];
    const seen = new SetCtor();
    let n = 1;
    while (n > 0) {
      --n;
      const v = values[n];
      const depth = depths[n];
      if (v === null || typeof v !== 'object' || seen.has(v)) continue;
      if (depth > MAX_DEPTH) return true;
      seen.add(v);
      for (const k of keysOf(v)) {
        values[n] = v[k];
        depths[n] = depth + 1;
        ++n;
      }
    }
    return false;
  }

  // The usual message is one text, which the engine carries between its
  // processes several times faster than an object:
  //   KEY 'a' <name as JSON> '\n' <args as JSON> ['\n' <name as JSON> '\n' <text>]
  //   KEY 'b' <name as JSON> '\n' <bytes in base64>
  // or, for a long text argument, [<all before the text>, <text>].
  // JSON.stringify writes no raw line feed, and a lone surrogate as its
  // escape, which the native side keeps. The longest text argument of an
  // arguments object goes last as it is: a chunk of several MiB is then
  // neither escaped here nor parsed there; a text with a lone surrogate is
  // never that one, since the engine hands a text over as UTF-8. Arguments
  // that JSON.stringify cannot write (a cycle, a BigInt) cross as an object,
  // read on the native side as before.
  function textMessage(name, args) {
    let raw = null;
    let rest = args;
    if (args !== null && typeof args === 'object' && !isArray(args) && !('toJSON' in args)) {
      let longest = -1;
      for (const k of keysOf(args)) {
        const v = args[k];
        if (typeof v === 'string' && v.length > longest &&
            (!isWellFormed || isWellFormed.call(v))) {
          raw = k;
          longest = v.length;
        }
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
    if (json === undefined) return null;
    const head = KEY + 'a' + stringify(name) + '\n' + json;
    if (raw === null) return head;
    const text = args[raw];
    // A long text is not joined to the rest: joining would copy it.
    if (text.length >= LONG_TEXT) return [head + '\n' + stringify(raw) + '\n', text];
    return head + '\n' + stringify(raw) + '\n' + text;
  }

  // Calls of this document in flight and the length of their messages (in
  // UTF-16 units): past either bound a call waits here, in the page, until
  // earlier ones are answered, so that the shell never has more than this of
  // one page's messages on its way or in its hands. The shell refuses what
  // comes past the same bound. The waiting calls are a list of literals: an
  // array's or a Map's methods could be replaced by the page, and would see
  // the messages, key and all.
  const MAX_CALLS = 1024;
  const MAX_UNITS = 64 << 20;
  let calls = 0;
  let units = 0;
  let first = null;
  let last = null;

  function lengthOf(message) {
    if (typeof message === 'string') return message.length;
    if (isArray(message)) return message[0].length + message[1].length;
    return 0;
  }

  function room(size) {
    return calls < MAX_CALLS && (units === 0 || units + size <= MAX_UNITS);
  }

  // Posts at once: a promise that settles with the answer, never a throw.
  function post(message, size) {
    calls++;
    units += size;
    try {
      return postMessage(message);
    } catch (e) {
      return reject(errorText(e));
    }
  }

  function send(message, size) {
    if (first === null && room(size)) return post(message, size);
    return new PromiseCtor((go) => {
      const call = { message, size, go, next: null };
      if (last === null) first = call; else last.next = call;
      last = call;
    });
  }

  // An answer has come: its share goes back and waiting calls go out.
  function answered(size) {
    calls--;
    units -= size;
    while (first !== null && room(first.size)) {
      const call = first;
      first = call.next;
      if (first === null) last = null;
      call.go(post(call.message, call.size));
    }
  }

  function invoke(cmd, args) {
    let sent;
    let size = 0;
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
        const a = args === undefined ? {} : args;
        message = textMessage(name, a);
        if (message === null) {
          if (nestedTooDeep(a)) {
            return reject('invalid args for command `' + name +
                          '`: the arguments are nested deeper than ' + MAX_DEPTH + ' levels');
          }
          message = { key: KEY, cmd: name, args: wellFormedArgs(a) };
        }
      }
      size = lengthOf(message);
      sent = send(message, size);
    } catch (e) {
      return reject(errorText(e));
    }
    // A value arrives as its JSON text, so objects keep the order of their
    // keys, and null as null; an error as its text behind a '!', which no
    // JSON text starts with.
    return PromiseCtor.resolve(sent).then((answer) => {
      answered(size);
      if (answer === null) return null;
      if (answer.charCodeAt(0) === 33) throw answer.slice(1);
      return parseJson(answer);
    }, (e) => {
      answered(size);
      throw errorText(e);
    });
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
