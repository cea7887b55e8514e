// The shell's page runtime module: framed byte streams between the page and the program, over a
// long poll of "/dravo/stream/poll" and posts to "/dravo/stream/send", and the page's call
// transport. `_dravo.Stream(name)` gives a socket with the WebSocket surface;
// `_dravo.JSONStream(name)` one that carries JSON values. The module exports both and
// `setTransport`/`getTransport`: the transport through which the page's runtime calls go.
(function (global) {
  'use strict';

  var dravo = global._dravo = global._dravo || {};
  if (dravo.DravoSocket) return;

  var KIND_DATA = 0, KIND_OPEN = 1, KIND_CLOSE = 2, KIND_ERROR = 3;
  var CHUNK_THRESHOLD2 = 524288;
  var MAX_BATCH_FRAMES = 4096;
  var BACKOFF_MIN = 250, BACKOFF_MAX = 5000;
  var RETRY_MAX = 50;
  var GENERATION_KEY = '__dravo_stream_generation';
  var GENERATION_NAME_MARKER = '\u001f__dravo_stream_generation__:';
  var H_SESSION = 'x-dravo-stream-session', H_GENERATION = 'x-dravo-stream-generation', H_CONN = 'x-dravo-stream-conn',
      H_KIND = 'x-dravo-stream-kind', H_NAME = 'x-dravo-stream-name', H_CHUNK = 'x-dravo-stream-chunk',
      H_CHUNK_INDEX = 'x-dravo-stream-chunk-index', H_CHUNK_TOTAL = 'x-dravo-stream-chunk-total', H_BATCH = 'x-dravo-stream-batch';
  var SEND_PATH = '/dravo/stream/send', POLL_PATH = '/dravo/stream/poll';
  var ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  var EMPTY = new Uint8Array(0);
  var encoder = new TextEncoder();
  var decoder = new TextDecoder();

  function randomID(size) {
    var bytes = new Uint8Array(size);
    if (global.crypto && global.crypto.getRandomValues) {
      global.crypto.getRandomValues(bytes);
    } else {
      for (var i = 0; i < size; i++) bytes[i] = Math.floor(Math.random() * 256);
    }
    var id = '';
    for (var j = 0; j < size; j++) id += ID_ALPHABET[bytes[j] & 63];
    return id;
  }

  function safePositive(text) {
    var v = Number(text);
    return Number.isSafeInteger(v) && v > 0 ? v : 0;
  }

  // Each page instance of a window gets a higher generation than the one before it, even
  // within the same microsecond: the program fences sessions of older generations.
  function pageGeneration() {
    if (typeof global.document === 'undefined' || !global.document) return 1;
    var origin = global.performance && global.performance.timeOrigin ? global.performance.timeOrigin : Date.now();
    var start = Math.max(1, Math.floor(origin * 1000));
    var fromName = 0, fromStorage = 0;
    try {
      var name = String(global.name || '');
      var at = name.lastIndexOf(GENERATION_NAME_MARKER);
      if (at >= 0) fromName = safePositive(name.slice(at + GENERATION_NAME_MARKER.length));
    } catch (e) { /* no window name */ }
    try {
      fromStorage = safePositive(global.sessionStorage.getItem(GENERATION_KEY));
    } catch (e) { /* no session storage */ }
    var current = Math.max(fromName, fromStorage);
    var next = Number.isSafeInteger(current) && current >= 0 && current < Number.MAX_SAFE_INTEGER ? Math.max(current + 1, start) : start;
    try {
      global.sessionStorage.setItem(GENERATION_KEY, String(next));
    } catch (e) { /* ignored */ }
    try {
      var own = String(global.name || '');
      var marker = own.lastIndexOf(GENERATION_NAME_MARKER);
      if (marker >= 0) own = own.slice(0, marker);
      global.name = own + GENERATION_NAME_MARKER + next;
    } catch (e) { /* ignored */ }
    return next;
  }

  function pageState() {
    var s = dravo.__stream;
    if (!s) {
      s = dravo.__stream = {
        session: randomID(21), generation: pageGeneration(), nextConnID: 1, connections: new Map(), polling: false, pollAbort: null,
      };
    }
    return s;
  }

  function abortError() {
    var e = new Error('stream request cancelled');
    e.name = 'AbortError';
    return e;
  }

  function delay(ms, signal) {
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) return reject(abortError());
      var timer = global.setTimeout(function () {
        if (signal) signal.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      function onAbort() {
        global.clearTimeout(timer);
        reject(abortError());
      }
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  function baseHeaders(connID, kind) {
    var s = pageState();
    var h = {};
    h[H_SESSION] = s.session;
    h[H_GENERATION] = String(s.generation);
    h[H_CONN] = String(connID);
    h[H_KIND] = String(kind);
    h['Content-Type'] = 'application/octet-stream';
    return h;
  }

  function send(headers, body, signal) {
    if (signal && signal.aborted) return Promise.reject(abortError());
    return global.fetch(SEND_PATH, { method: 'POST', headers: headers, body: body, signal: signal || undefined }).catch(function (e) {
      throw signal && signal.aborted ? abortError() : e;
    });
  }

  function responseText(res) {
    return res.text().catch(function () { return 'stream request failed: ' + res.status; });
  }

  async function postWithRetry(headers, body, signal) {
    var wait = 1;
    for (;;) {
      var res = await send(headers, body, signal);
      if (res.ok) return;
      if (res.status !== 429) throw new Error(await responseText(res));
      await delay(wait, signal);
      wait = Math.min(wait * 2, RETRY_MAX);
    }
  }

  async function postFrame(connID, kind, body, name, signal) {
    var headers = baseHeaders(connID, kind);
    if (name) headers[H_NAME] = name;
    if (body.byteLength <= CHUNK_THRESHOLD2) return postWithRetry(headers, body, signal);
    var chunkID = randomID(21);
    var total = Math.ceil(body.byteLength / CHUNK_THRESHOLD2);
    for (var i = 0; i < total; i++) {
      var h = Object.assign({}, headers);
      h[H_CHUNK] = chunkID;
      h[H_CHUNK_INDEX] = String(i);
      h[H_CHUNK_TOTAL] = String(total);
      await postWithRetry(h, body.subarray(i * CHUNK_THRESHOLD2, Math.min(body.byteLength, (i + 1) * CHUNK_THRESHOLD2)), signal);
    }
  }

  function batchBody(frames) {
    var size = 4;
    for (var i = 0; i < frames.length; i++) size += 4 + frames[i].byteLength;
    var out = new Uint8Array(size);
    var view = new DataView(out.buffer);
    view.setUint32(0, frames.length);
    var at = 4;
    for (var j = 0; j < frames.length; j++) {
      view.setUint32(at, frames[j].byteLength);
      out.set(frames[j], at + 4);
      at += 4 + frames[j].byteLength;
    }
    return out;
  }

  async function postBatchGroup(connID, frames, signal) {
    if (frames.length < 1 || frames.length > MAX_BATCH_FRAMES) throw new Error('invalid stream batch size');
    var rest = frames;
    var wait = 1;
    for (;;) {
      var headers = baseHeaders(connID, KIND_DATA);
      headers[H_BATCH] = String(rest.length);
      var res = await send(headers, batchBody(rest), signal);
      if (res.ok) return;
      if (res.status !== 429) throw new Error(await responseText(res));
      var ack = res.headers.get(H_BATCH);
      var taken = 0;
      if (ack !== null && ack !== '') {
        taken = Number(ack);
        if (!Number.isInteger(taken) || taken < 0 || (taken !== 0 && taken >= rest.length)) throw new Error('invalid stream batch acknowledgement');
      }
      rest = rest.slice(taken);
      await delay(wait, signal);
      wait = Math.min(wait * 2, RETRY_MAX);
    }
  }

  // Small frames travel in batches of at most 524,288 bytes and 4,096 frames; a larger frame
  // goes alone, in chunks.
  async function postBatch(connID, frames, signal) {
    var i = 0;
    while (i < frames.length) {
      var first = frames[i];
      if (first.byteLength > CHUNK_THRESHOLD2) {
        await postFrame(connID, KIND_DATA, first, null, signal);
        i++;
        continue;
      }
      var size = 4 + 4 + first.byteLength;
      var j = i + 1;
      while (j < frames.length && j - i < MAX_BATCH_FRAMES && frames[j].byteLength <= CHUNK_THRESHOLD2 && size + 4 + frames[j].byteLength <= CHUNK_THRESHOLD2) {
        size += 4 + frames[j].byteLength;
        j++;
      }
      if (j - i === 1) {
        await postFrame(connID, KIND_DATA, first, null, signal);
      } else {
        await postBatchGroup(connID, frames.slice(i, j), signal);
      }
      i = j;
    }
  }

  function makeEvent(type, props) {
    var ev = new Event(type);
    for (var k in props) Object.defineProperty(ev, k, { value: props[k], enumerable: true });
    return ev;
  }

  function copyBytes(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
    return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
  }

  function identity(payload) {
    return payload.buffer.slice(payload.byteOffset, payload.byteOffset + payload.byteLength);
  }

  class DravoSocket extends EventTarget {
    constructor(name) {
      super();
      var state = pageState();
      this.name = String(name);
      var origin = global.location && global.location.origin ? global.location.origin : '';
      this.url = origin + POLL_PATH + '#' + encodeURIComponent(this.name);
      this.readyState = DravoSocket.CONNECTING;
      this.protocol = '';
      this.extensions = '';
      this.binaryType = 'arraybuffer';
      this.bufferedAmount = 0;
      this._id = state.nextConnID++;
      this._decode = identity;
      this._chain = Promise.resolve();
      this._pending = [];
      this._flushing = false;
      this._openAbort = new AbortController();
      this._sendAbort = new AbortController();
      this._handlers = {};
      state.connections.set(this._id, this);
      var self = this;
      this._then(function () {
        return postFrame(self._id, KIND_OPEN, EMPTY, self.name, self._openAbort.signal).catch(function (e) { self._fail(e); });
      });
      ensurePolling();
    }

    _then(step) {
      this._chain = this._chain.then(step).catch(function () {});
    }

    send(data) {
      if (this.readyState === DravoSocket.CONNECTING) throw new DOMException('Still in CONNECTING state.', 'InvalidStateError');
      if (this.readyState !== DravoSocket.OPEN) return;
      var snapshot;
      if (typeof data === 'string') {
        snapshot = { bytes: encoder.encode(data) };
      } else if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
        snapshot = { bytes: copyBytes(data) };
      } else if (typeof Blob !== 'undefined' && data instanceof Blob) {
        snapshot = { blob: data };
      } else {
        snapshot = { bytes: encoder.encode(String(data)) };
      }
      snapshot.size = snapshot.bytes ? snapshot.bytes.byteLength : snapshot.blob.size;
      this.bufferedAmount += snapshot.size;
      this._pending.push(snapshot);
      if (!this._flushing) {
        this._flushing = true;
        var self = this;
        this._then(function () { return self._flush(); });
      }
    }

    async _flush() {
      try {
        while (this._pending.length > 0) {
          var taken = this._pending.splice(0, MAX_BATCH_FRAMES);
          var frames = [];
          var total = 0;
          for (var i = 0; i < taken.length; i++) {
            total += taken[i].size;
            frames.push(taken[i].bytes || new Uint8Array(await taken[i].blob.arrayBuffer()));
          }
          if (this.readyState === DravoSocket.CLOSED) return;
          try {
            await postBatch(this._id, frames, this._sendAbort.signal);
          } finally {
            this.bufferedAmount = Math.max(0, this.bufferedAmount - total);
          }
        }
      } catch (e) {
        this._fail(e);
      } finally {
        this._flushing = false;
      }
    }

    close(code, reason) {
      if (this.readyState === DravoSocket.CLOSING || this.readyState === DravoSocket.CLOSED) return;
      code = code === undefined ? 1000 : code;
      reason = reason === undefined ? '' : String(reason);
      this.readyState = DravoSocket.CLOSING;
      this._pending = [];
      this.bufferedAmount = 0;
      this._openAbort.abort();
      this._sendAbort.abort();
      var self = this;
      this._then(function () {
        return postFrame(self._id, KIND_CLOSE, EMPTY, null, null)
          .catch(function () {})
          .then(function () { self._closed(code, reason, true); });
      });
    }

    _fail(err) {
      if (this.readyState === DravoSocket.CLOSING || this.readyState === DravoSocket.CLOSED) return;
      this.dispatchEvent(makeEvent('error', {}));
      this._closed(1006, err && err.message !== undefined ? err.message : String(err), false);
    }

    _closed(code, reason, clean) {
      if (this.readyState === DravoSocket.CLOSED) return;
      this.readyState = DravoSocket.CLOSED;
      this._openAbort.abort();
      this._sendAbort.abort();
      var state = pageState();
      state.connections.delete(this._id);
      if (state.connections.size === 0 && state.pollAbort) state.pollAbort.abort();
      this._pending = [];
      this.bufferedAmount = 0;
      this.dispatchEvent(makeEvent('close', { code: code, reason: reason, wasClean: clean }));
    }

    _deliver(kind, payload) {
      if (kind === KIND_DATA) {
        if (this.readyState !== DravoSocket.OPEN) return;
        var data;
        try {
          data = this._decode(payload);
        } catch (e) {
          this.dispatchEvent(makeEvent('error', {}));
          return;
        }
        if (this.binaryType === 'blob' && data instanceof ArrayBuffer && typeof Blob !== 'undefined') data = new Blob([data]);
        this.dispatchEvent(makeEvent('message', { data: data }));
      } else if (kind === KIND_OPEN) {
        if (this.readyState !== DravoSocket.CONNECTING) return;
        this.readyState = DravoSocket.OPEN;
        this.dispatchEvent(makeEvent('open', {}));
      } else if (kind === KIND_CLOSE) {
        this._closed(1000, '', true);
      } else {
        this._fail(new Error(decoder.decode(payload)));
      }
    }
  }

  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (name, value) {
    Object.defineProperty(DravoSocket, name, { value: value, enumerable: true });
    Object.defineProperty(DravoSocket.prototype, name, { value: value, enumerable: true });
  });
  ['open', 'message', 'close', 'error'].forEach(function (type) {
    Object.defineProperty(DravoSocket.prototype, 'on' + type, {
      get: function () { return this._handlers[type] || null; },
      set: function (fn) {
        if (this._handlers[type]) this.removeEventListener(type, this._handlers[type]);
        this._handlers[type] = typeof fn === 'function' ? fn : null;
        if (this._handlers[type]) this.addEventListener(type, this._handlers[type]);
      },
    });
  });

  // A poll batch: "DS1\0", flags, count, then per frame id, kind, length and payload.
  function decodeBatch(bytes) {
    if (bytes.byteLength < 9) return null;
    if (bytes[0] !== 0x44 || bytes[1] !== 0x53 || bytes[2] !== 0x31 || bytes[3] !== 0) return null;
    if (bytes[4] > 1) return null;
    var view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    var count = view.getUint32(5);
    var at = 9;
    var frames = [];
    for (var i = 0; i < count; i++) {
      if (bytes.byteLength - at < 9) return null;
      var id = view.getUint32(at);
      var kind = bytes[at + 4];
      var length = view.getUint32(at + 5);
      if (kind > KIND_ERROR || bytes.byteLength - at - 9 < length) return null;
      frames.push({ id: id, kind: kind, payload: bytes.subarray(at + 9, at + 9 + length) });
      at += 9 + length;
    }
    return at === bytes.byteLength ? frames : null;
  }

  function everyConnection(fn) {
    Array.from(pageState().connections.values()).forEach(fn);
  }

  function retryable(status) {
    return status === 408 || status === 425 || status === 429 || (status >= 500 && status <= 599);
  }

  function ensurePolling() {
    var state = pageState();
    if (state.polling) return;
    state.polling = true;
    pollLoop(state);
  }

  async function pollLoop(state) {
    var backoff = BACKOFF_MIN;
    try {
      while (state.connections.size > 0) {
        var controller = new AbortController();
        state.pollAbort = controller;
        var headers = {};
        headers[H_SESSION] = state.session;
        headers[H_GENERATION] = String(state.generation);
        var res = null;
        try {
          res = await global.fetch(POLL_PATH, { method: 'GET', headers: headers, cache: 'no-store', signal: controller.signal });
        } catch (e) {
          res = null;
        }
        if (res !== null && res.status === 410) {
          everyConnection(function (c) { c._closed(1001, 'session closed', false); });
          return;
        }
        if (res !== null && !res.ok && !retryable(res.status)) {
          var failure = new Error('stream poll failed: ' + res.status);
          everyConnection(function (c) { c._fail(failure); });
          return;
        }
        if (res !== null && res.ok) {
          backoff = BACKOFF_MIN;
          if (res.status === 204) continue;
          var body;
          try {
            body = new Uint8Array(await res.arrayBuffer());
          } catch (e) {
            var unread = new Error('stream poll response body failed');
            everyConnection(function (c) { c._fail(unread); });
            return;
          }
          var frames = decodeBatch(body);
          if (frames === null) {
            everyConnection(function (c) { c._closed(1002, 'unrecognised stream framing', false); });
            return;
          }
          for (var i = 0; i < frames.length; i++) {
            var conn = state.connections.get(frames[i].id);
            if (conn) conn._deliver(frames[i].kind, frames[i].payload);
          }
          continue;
        }
        // A network failure or a status worth retrying.
        if (controller.signal.aborted || state.connections.size === 0) return;
        try {
          await delay(backoff, controller.signal);
        } catch (e) {
          return;
        }
        backoff = Math.min(backoff * 2, BACKOFF_MAX);
      }
    } finally {
      state.polling = false;
      state.pollAbort = null;
      if (state.connections.size > 0) ensurePolling();
    }
  }

  function Stream(name) {
    if (typeof dravo.streamFactory === 'function') return dravo.streamFactory(name);
    return new DravoSocket(name);
  }

  function decodeJSON(payload) {
    return JSON.parse(decoder.decode(payload instanceof ArrayBuffer ? new Uint8Array(payload) : payload));
  }

  function JSONStream(name) {
    var socket = Stream(name);
    var rawSend = socket.send.bind(socket);
    socket.send = function (value) { return rawSend(JSON.stringify(value)); };
    if (socket instanceof DravoSocket) {
      socket._decode = decodeJSON;
      return socket;
    }
    // Another socket: its messages are decoded once, and every message listener gets the value.
    socket.binaryType = 'arraybuffer';
    var listeners = [];
    var property = null;
    var addRaw = socket.addEventListener.bind(socket);
    var removeRaw = socket.removeEventListener.bind(socket);
    addRaw('message', function (ev) {
      var value;
      try {
        value = decodeJSON(typeof ev.data === 'string' ? encoder.encode(ev.data) : ev.data);
      } catch (e) {
        socket.dispatchEvent(makeEvent('error', {}));
        return;
      }
      var decoded = makeEvent('message', { data: value });
      listeners.slice().forEach(function (fn) { fn.call(socket, decoded); });
    });
    socket.addEventListener = function (type, fn, options) {
      if (type !== 'message') return addRaw(type, fn, options);
      if (listeners.indexOf(fn) < 0) listeners.push(fn);
    };
    socket.removeEventListener = function (type, fn, options) {
      if (type !== 'message') return removeRaw(type, fn, options);
      var at = listeners.indexOf(fn);
      if (at >= 0) listeners.splice(at, 1);
    };
    Object.defineProperty(socket, 'onmessage', {
      configurable: true,
      get: function () { return property; },
      set: function (fn) {
        if (property) socket.removeEventListener('message', property);
        property = typeof fn === 'function' ? fn : null;
        if (property) socket.addEventListener('message', property);
      },
    });
    return socket;
  }

  dravo.Stream = Stream;
  dravo.JSONStream = JSONStream;
  dravo.DravoSocket = DravoSocket;
})(typeof window !== 'undefined' ? window : globalThis);

// The page's one call transport: an object whose `call(object, method, windowName, args)` gives a
// promise. Installed by the page's bootstrap; none until then.
var callTransport;

export function setTransport(transport) {
  callTransport = transport;
}

export function getTransport() {
  return callTransport;
}

var runtimeGlobal = typeof window !== 'undefined' ? window : globalThis;
export var Stream = runtimeGlobal._dravo.Stream;
export var JSONStream = runtimeGlobal._dravo.JSONStream;
export var DravoSocket = runtimeGlobal._dravo.DravoSocket;
