(function () {
  'use strict';
  // Every built-in the script uses, taken before the page's own code can change them.
  var G = globalThis;
  var O = G.Object, R = G.Reflect, J = G.JSON, P = G.Promise, M = G.Map, A = G.Array, U8 = G.Uint8Array;
  var TE = G.TextEncoder, TD = G.TextDecoder, atobF = G.atob, btoaF = G.btoa, ErrorC = G.Error, N = G.Number;
  var S = G.String, SetTimeoutF = G.setTimeout, ClearTimeoutF = G.clearTimeout;
  var cryptoO = G.crypto, subtle = cryptoO && cryptoO.subtle;
  if (!O || !R || !J || !P || !M || !A || !U8 || !TE || !TD || typeof atobF !== 'function' ||
      typeof btoaF !== 'function' || !subtle || typeof subtle.importKey !== 'function' ||
      typeof subtle.verify !== 'function' || typeof subtle.digest !== 'function') {
    return;
  }
  var freeze = O.freeze, defineProperty = O.defineProperty, objectKeys = O.keys, create = O.create;
  var isArray = A.isArray, parseJSON = J.parse, stringifyJSON = J.stringify, isSafeInteger = N.isSafeInteger;
  var apply = R.apply, hasOwn = O.prototype.hasOwnProperty, fromCharCode = S.fromCharCode;
  var importKey = subtle.importKey, verifyF = subtle.verify, digestF = subtle.digest;
  var mapGet = M.prototype.get, mapSet = M.prototype.set, mapHas = M.prototype.has, mapDelete = M.prototype.delete;
  var mapSize = O.getOwnPropertyDescriptor(M.prototype, 'size').get;
  var encodeF = TE.prototype.encode, decodeF = TD.prototype.decode, promiseThen = P.prototype.then;
  var charCodeAt = S.prototype.charCodeAt, testF = G.RegExp.prototype.test, execF = G.RegExp.prototype.exec;
  var sliceF = S.prototype.slice, numberToString = N.prototype.toString, arrayPush = A.prototype.push;
  var bytesSet = U8.prototype.set, promiseReject = P.reject;
  var encoder = new TE(), strictDecoder = new TD('utf-8', {fatal: true});
  var PromiseC = P, U8C = U8;

  var PROTOCOL = /*@VERSION@*/0;
  var pins = freeze({
    contextId: /*@CONTEXT_ID@*/'',
    processGeneration: /*@PROCESS_GENERATION@*/0,
    contextGeneration: /*@CONTEXT_GENERATION@*/0,
    subscriptionGeneration: /*@SUBSCRIPTION_GENERATION@*/0,
    documentURL: /*@DOCUMENT_URL@*/'',
    catalogDigest: /*@CATALOG_DIGEST@*/''
  });
  var PUBLIC_KEY = /*@PUBLIC_KEY@*/'';
  var KEY_CHECK = /*@KEY_CHECK@*/'';
  var METHODS = /*@METHODS@*/{};
  var post = null;
  /*@CARRIER@*/
  if (typeof post !== 'function') return;

  var limits = {argument: 21848, command: 16384, reply: 262144};
  var routes = create(null);
  routes.desktopCapabilities = 'desktop.capabilities';
  routes.desktopLibrary = 'desktop.library';
  routes.desktopCredentials = 'desktop.credentials';
  routes.desktopVault = 'desktop.vault';
  routes.desktopSessions = 'desktop.sessions';
  routes.desktopHostKeyPrompt = 'desktop.prompts';
  routes.desktopCertificatePrompt = 'desktop.prompts';
  routes.desktopTrustPrompt = 'desktop.prompts';
  routes.syncStatus = 'sync';
  /*@WORKSPACE_ROUTE@*/
  var companions = null;
  /*@VARIANTS@*/

  var location = G.location;
  if (!location || S(location.href) !== pins.documentURL) return;

  function has(o, k) { return apply(hasOwn, o, [k]); }
  function contains(list, v) {
    for (var i = 0; i < list.length; i++) if (list[i] === v) return true;
    return false;
  }
  function isObject(v) { return v !== null && typeof v === 'object' && !isArray(v); }
  function exactly(o, names) {
    if (!isObject(o)) return false;
    var k = objectKeys(o);
    if (k.length !== names.length) return false;
    for (var i = 0; i < names.length; i++) if (!has(o, names[i])) return false;
    return true;
  }
  function utf8(s) { return apply(encodeF, encoder, [s]); }
  function strictText(bytes) {
    try { return apply(decodeF, strictDecoder, [bytes]); } catch (e) { return null; }
  }
  function fromBase64(text) {
    if (typeof text !== 'string') return null;
    var binary;
    try { binary = atobF(text); } catch (e) { return null; }
    var out = new U8C(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = apply(charCodeAt, binary, [i]);
    if (toBase64(out) !== text) return null;
    return out;
  }
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += fromCharCode(bytes[i]);
    return btoaF(s);
  }
  function fromBase64URL(text, bytes) {
    if (typeof text !== 'string' || !apply(testF, /^[A-Za-z0-9_-]+$/, [text])) return false;
    var std = '';
    for (var i = 0; i < text.length; i++) {
      var c = text[i];
      std += c === '-' ? '+' : c === '_' ? '/' : c;
    }
    while (std.length % 4) std += '=';
    var decoded = fromBase64(std);
    return decoded !== null && decoded.length === bytes;
  }
  function hex(buffer) {
    var b = new U8C(buffer), s = '';
    for (var i = 0; i < b.length; i++) s += (b[i] < 16 ? '0' : '') + apply(numberToString, b[i], [16]);
    return s;
  }
  function rejected(message) { return apply(promiseReject, PromiseC, [new ErrorC(message || 'runtime call rejected')]); }
  // Runs f with a native promise's value or g with its reason; nothing the page can change is
  // looked up on the way. The promise's own undefined constructor keeps its species (and with it
  // the page's Promise[Symbol.species] or constructor) out of the captured then, and the
  // reactions return nothing, so no result is ever resolved through a live then.
  function when(p, f, g) {
    try {
      defineProperty(p, 'constructor', {value: undefined, writable: false, enumerable: false, configurable: false});
      apply(promiseThen, p, [function (v) { try { f(v); } catch (e) {} }, function (e) { try { g(e); } catch (x) {} }]);
    } catch (e) {
      g(e);
    }
  }

  // The pinned key: null until imported (or when the import failed); each waiter runs once.
  var keyState = 0, verifyKey = null, keyWaiters = [];
  function keyReady(k) {
    if (keyState !== 0) return;
    verifyKey = k;
    keyState = 1;
    var waiting = keyWaiters;
    keyWaiters = null;
    for (var i = 0; i < waiting.length; i++) { try { waiting[i](k); } catch (e) {} }
  }
  function withKey(f) {
    if (keyState === 1) f(verifyKey);
    else apply(arrayPush, keyWaiters, [f]);
  }
  // The import's resolution looks `then` up on the key it resolves with, so page code that runs
  // before it (a `then` on every object, or on CryptoKey.prototype) can resolve it with a key of
  // its own. The key is taken only once it verifies the document's own signature of the key
  // check; a verification answers with a boolean, which no page code can replace.
  function keyCheckMessage() {
    var tag = utf8('KIV-C3-KEY-CHECK'), out = new U8C(tag.length + 3);
    apply(bytesSet, out, [tag, 0]);
    out[tag.length] = 0;
    out[tag.length + 1] = (PROTOCOL >> 8) & 255;
    out[tag.length + 2] = PROTOCOL & 255;
    return out;
  }
  function checkKey(k) {
    try {
      var signature = fromBase64(KEY_CHECK);
      if (signature === null || signature.length !== 64) return keyReady(null);
      when(apply(verifyF, subtle, [{name: 'Ed25519'}, k, signature, keyCheckMessage()]),
           function (ok) { keyReady(ok === true ? k : null); }, function () { keyReady(null); });
    } catch (e) {
      keyReady(null);
    }
  }
  try {
    when(apply(importKey, subtle, ['raw', fromBase64(PUBLIC_KEY), {name: 'Ed25519'}, false, ['verify']]),
         checkKey, function () { keyReady(null); });
  } catch (e) {
    keyReady(null);
  }
  var subscriptionGeneration = pins.subscriptionGeneration;

  var CARRIER = ['direction', 'contextId', 'processGeneration', 'contextGeneration', 'subscriptionGeneration',
                 'endpoint', 'topic', 'topicSequence', 'deliveryId', 'command', 'method', 'requestNonce',
                 'readNonce', 'payloadLength', 'payloadSha256', 'payloadBase64', 'signatureBase64'];
  var TEXTS = ['direction', 'contextId', 'endpoint', 'topic', 'deliveryId', 'command', 'method', 'requestNonce',
               'readNonce', 'payloadSha256', 'payloadBase64', 'signatureBase64'];

  function signingMessage(c) {
    var fields = [c.direction, c.contextId, S(c.processGeneration), S(c.contextGeneration),
                  S(c.subscriptionGeneration), c.endpoint, c.topic, S(c.topicSequence), c.deliveryId, c.command,
                  c.method, c.requestNonce, c.readNonce, c.payloadSha256];
    var parts = [utf8('KIV-C3-SIGNED'), new U8C([0, (PROTOCOL >> 8) & 255, PROTOCOL & 255])], size = 0;
    for (var i = 0; i < fields.length; i++) {
      var b = utf8(fields[i]), n = b.length;
      apply(arrayPush, parts, [new U8C([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]), b]);
    }
    var len = c.payload.length, high = (len / 4294967296) >>> 0, low = len >>> 0;
    apply(arrayPush, parts, [new U8C([(high >>> 24) & 255, (high >>> 16) & 255, (high >>> 8) & 255, high & 255,
                                      (low >>> 24) & 255, (low >>> 16) & 255, (low >>> 8) & 255, low & 255]),
                             c.payload]);
    for (i = 0; i < parts.length; i++) size += parts[i].length;
    var out = new U8C(size), at = 0;
    for (i = 0; i < parts.length; i++) { apply(bytesSet, out, [parts[i], at]); at += parts[i].length; }
    return out;
  }

  // Hands done the carrier verified with the pinned key, or null, exactly once; never throws.
  function unpack(text, maxPayload, done) {
    var finished = false;
    function finish(v) {
      if (finished) return;
      finished = true;
      done(v);
    }
    try {
      if (typeof text !== 'string' || utf8(text).length > 524288) return finish(null);
      var c = parseJSON(text);
      if (!exactly(c, CARRIER)) return finish(null);
      for (var i = 0; i < TEXTS.length; i++) if (typeof c[TEXTS[i]] !== 'string') return finish(null);
      if (!isSafeInteger(c.processGeneration) || !isSafeInteger(c.contextGeneration) ||
          !isSafeInteger(c.topicSequence) || c.topicSequence < 0 ||
          !isSafeInteger(c.subscriptionGeneration) || c.subscriptionGeneration < 1 ||
          !isSafeInteger(c.payloadLength) || c.payloadLength < 0 || c.payloadLength > maxPayload ||
          !apply(testF, /^[0-9a-f]{64}$/, [c.payloadSha256])) {
        return finish(null);
      }
      var payload = fromBase64(c.payloadBase64), signature = fromBase64(c.signatureBase64);
      if (payload === null || signature === null || payload.length !== c.payloadLength || signature.length !== 64) {
        return finish(null);
      }
      // Own members only: a setter the page put on Object.prototype never sees the call's state.
      defineProperty(c, 'payload', {value: payload, writable: false, enumerable: false, configurable: false});
      when(apply(digestF, subtle, ['SHA-256', payload]), function (d) {
        try {
          if (hex(d) !== c.payloadSha256) return finish(null);
        } catch (e) {
          return finish(null);
        }
        withKey(function (key) {
          if (key === null) return finish(null);
          try {
            when(apply(verifyF, subtle, [{name: 'Ed25519'}, key, signature, signingMessage(c)]),
                 function (ok) { finish(ok === true ? c : null); }, function () { finish(null); });
          } catch (e) {
            finish(null);
          }
        });
      }, function () { finish(null); });
    } catch (e) {
      finish(null);
    }
  }
  function payloadObject(c) {
    var text = strictText(c.payload);
    if (text === null) return null;
    try {
      var v = parseJSON(text);
      return isObject(v) ? v : null;
    } catch (e) { return null; }
  }

  var pending = new M();
  var SUBSCRIPTION_COMMANDS = {'desktop.subscribe': 1, 'desktop.resync': 1, 'desktop.unsubscribe': 1};

  // Hands done whether text is the signed reply of call; a subscription reply moves the
  // subscription generation on.
  function verifyReply(text, call, done) {
    unpack(text, limits.reply, function (c) {
      var ok = false;
      try { ok = checkReply(c, call); } catch (e) {}
      done(ok);
    });
  }
  function checkReply(c, call) {
    if (c === null || c.direction !== 'host-to-web-reply' || c.contextId !== pins.contextId ||
        c.processGeneration !== pins.processGeneration || c.contextGeneration !== pins.contextGeneration ||
        c.endpoint !== 'reply' || c.topic !== '' || c.topicSequence !== 0 || c.deliveryId === '' ||
        c.command !== call.command || c.method !== call.method || c.requestNonce !== call.nonce ||
        c.readNonce !== call.nonce) {
      return false;
    }
    var reply = payloadObject(c);
    if (reply === null || reply.v !== PROTOCOL || reply.messageType !== 'reply' || reply.command !== call.command ||
        reply.method !== call.method || reply.requestNonce !== call.nonce) {
      return false;
    }
    if (has(SUBSCRIPTION_COMMANDS, call.command)) {
      var result = reply.result;
      if (c.subscriptionGeneration !== subscriptionGeneration + 1 || !isObject(result) ||
          result.subscriptionGeneration !== c.subscriptionGeneration) {
        return false;
      }
      subscriptionGeneration = c.subscriptionGeneration;
    } else if (c.subscriptionGeneration !== subscriptionGeneration) {
      return false;
    }
    return true;
  }

  var PROMPT_EVENTS = {desktopCertificatePrompt: ['prompt.certificate'], desktopTrustPrompt: ['prompt.closed'],
                       desktopHostKeyPrompt: ['prompt.hostKey', 'prompt.hostKey.closed']};
  /*@EVENT_FILTER@*/

  function verifyDelivery(text, readNonce) {
    return new PromiseC(function (resolve) {
      if (typeof readNonce !== 'string' || readNonce === '') return resolve(false);
      unpack(text, 65536, function (c) {
        var ok = false;
        try { ok = checkDelivery(c, readNonce); } catch (e) {}
        resolve(ok);
      });
    });
  }
  function checkDelivery(c, readNonce) {
    if (c === null || c.direction !== 'host-to-web-event' || c.contextId !== pins.contextId ||
        c.processGeneration !== pins.processGeneration || c.contextGeneration !== pins.contextGeneration ||
        c.subscriptionGeneration !== subscriptionGeneration || !has(routes, c.endpoint) ||
        routes[c.endpoint] !== c.topic || c.topicSequence < 1 || c.deliveryId === '' || c.command !== '' ||
        c.method !== '' || c.requestNonce !== '' || c.readNonce !== readNonce) {
      return false;
    }
    var p = payloadObject(c);
    if (p === null || !exactly(p, ['v', 'messageType', 'topic', 'seq', 'event', 'data']) || p.v !== PROTOCOL ||
        (p.messageType !== 'event' && p.messageType !== 'prompt') || p.topic !== c.topic ||
        p.seq !== c.topicSequence || typeof p.event !== 'string' || p.event === '') {
      return false;
    }
    var fixed = has(PROMPT_EVENTS, c.endpoint) ? PROMPT_EVENTS[c.endpoint] : null;
    if (fixed !== null && !contains(fixed, p.event)) return false;
    if (typeof eventFilter === 'function' && !eventFilter(c.endpoint, p)) return false;
    return true;
  }

  function runtimeCall(args) {
    if (!exactly(args, ['args', 'call-id', 'methodID'])) return rejected();
    var id = args['call-id'], methodID = args.methodID, list = args.args;
    // The program reads at most 128 bytes of well-formed UTF-8 as a call id and answers nothing
    // else: an id it would not read is refused here, or its call would never settle.
    if (typeof id !== 'string' || id === '' || apply(mapHas, pending, [id])) return rejected();
    var idBytes = utf8(id);
    if (idBytes.length > 128 || strictText(idBytes) !== id) return rejected();
    if (!isSafeInteger(methodID) || methodID < 0 || !has(METHODS, S(methodID))) return rejected();
    if (!isArray(list) || list.length !== 1) return rejected();
    // Each value is read once: a getter or a proxy answering differently on a second read cannot
    // make the posted call differ from the one checked here.
    var wire = list[0];
    if (typeof wire !== 'string') return rejected();
    var row = METHODS[S(methodID)], call;
    if (row.direct === true) {
      if (wire.length < 1 || wire.length > 255) return rejected();
      call = {direct: true, method: row.method, session: wire, resolve: null, reject: null};
    } else {
      if (wire.length > limits.argument) return rejected();
      var bytes = fromBase64(wire);
      if (bytes === null || bytes.length > limits.command) return rejected();
      var text = strictText(bytes), command;
      if (text === null) return rejected();
      try { command = parseJSON(text); } catch (e) { return rejected(); }
      if (!exactly(command, ['v', 'messageType', 'opId', 'command', 'request']) || command.v !== PROTOCOL ||
          command.messageType !== 'command' || command.command !== row.command || typeof command.opId !== 'string' ||
          command.opId === '' || !isObject(command.request) || typeof command.request.requestNonce !== 'string' ||
          command.request.requestNonce === '') {
        return rejected();
      }
      call = {direct: false, command: row.command, method: row.method, nonce: command.request.requestNonce,
              resolve: null, reject: null};
    }
    var message = stringifyJSON({object: 0, method: 0, args: {'call-id': id, methodID: methodID, args: [wire]}});
    if (utf8(message).length > 65536) return rejected();
    return new PromiseC(function (resolve, reject) {
      call.resolve = resolve;
      call.reject = reject;
      apply(mapSet, pending, [id, call]);
      try { post(message); } catch (e) { apply(mapDelete, pending, [id]); reject(new ErrorC('runtime call rejected')); }
    });
  }

  function validPort(url, prefix) {
    if (apply(sliceF, url, [0, prefix.length]) !== prefix) return null;
    var m = apply(execF, /^([1-9][0-9]{0,4})(\/.*)$/, [apply(sliceF, url, [prefix.length])]);
    if (m === null || N(m[1]) > 65535) return null;
    return m[2];
  }
  function directValue(call, v) {
    if (call.method === 'AutomationReadiness') {
      if (!isObject(v)) return false;
      var names = v.ready === true ? ['sessionId', 'generation', 'protocol', 'ready']
                                   : ['sessionId', 'generation', 'protocol', 'ready', 'reason'];
      return exactly(v, names) && v.sessionId === call.session && isSafeInteger(v.generation) && v.generation >= 1 &&
             (v.protocol === 'rdp' || v.protocol === 'vnc') && typeof v.ready === 'boolean' &&
             (v.ready === true || contains(['notConnected', 'protocolUnsupported', 'sessionUnavailable',
                                            'tasksUnavailable'], v.reason));
    }
    var vnc = call.method === 'VncAttach';
    var withCapability = vnc && isObject(v) && typeof v.hostCapability === 'string';
    if (!exactly(v, withCapability ? ['wsUrl', 'token', 'generation', 'hostCapability'] : ['wsUrl', 'token', 'generation'])) {
      return false;
    }
    if (typeof v.wsUrl !== 'string') return false;
    var rest = validPort(v.wsUrl, 'ws://127.0.0.1:');
    var pathOK = vnc ? rest !== null && apply(testF, /^\/vnc\/[A-Za-z0-9_-]{21}[AQgw]$/, [rest]) : rest === '/terminal';
    return pathOK && fromBase64URL(v.token, 32) && v.token.length === 43 &&
           (!withCapability || (fromBase64URL(v.hostCapability, 32) && v.hostCapability.length === 43)) &&
           isSafeInteger(v.generation) && v.generation >= 1;
  }

  function settle(result) {
    if (!isObject(result) || typeof result.id !== 'string' || !apply(mapHas, pending, [result.id])) return;
    var call = apply(mapGet, pending, [result.id]);
    apply(mapDelete, pending, [result.id]);
    if (result.ok !== true) {
      var e = result.error;
      call.reject(new ErrorC(e === 'ATTEMPT_CANCELLED' || e === 'CONTEXT_DEADLINE' ? e : 'runtime call rejected'));
      return;
    }
    if (call.direct) {
      if (directValue(call, result.value)) call.resolve(result.value);
      else call.reject(new ErrorC('runtime call rejected'));
      return;
    }
    var text = result.value;
    verifyReply(text, call, function (ok) {
      if (ok) call.resolve(text);
      else call.reject(new ErrorC('runtime call rejected'));
    });
  }

  var sessionWindow = null;
  /*@BRIDGE@*/

  var transport = freeze({
    call: function (object, method, windowName, args) {
      if (object === 0 && method === 0) return runtimeCall(args);
      if (sessionWindow !== null && object === 6) return sessionWindow(method, windowName, args);
      return rejected();
    }
  });

  function define(name, value) {
    defineProperty(G, name, {value: value, writable: false, configurable: false, enumerable: false});
  }
  var api = {
    pins: function () {
      return freeze({contextId: pins.contextId, processGeneration: pins.processGeneration,
                     contextGeneration: pins.contextGeneration, subscriptionGeneration: subscriptionGeneration,
                     documentURL: pins.documentURL, catalogDigest: pins.catalogDigest});
    },
    copyBytes: function (b) { return b instanceof U8C ? new U8C(b) : new U8C(0); },
    byteLengthOf: function (b) { return b instanceof U8C ? b.length : -1; },
    verifyDelivery: verifyDelivery,
    vaultQualification: false,
    beginVaultAttempt: function () {},
    endVaultAttempt: function () {},
    vaultReport: function () {}
  };
  if (companions !== null) {
    api.companionDigest = function (name) { return has(companions, name) ? companions[name] : ''; };
  }
  define('__KIV_C3_V2_RAW_SETTLE__', settle);
  define('__KIV_C3_V2_NATIVE__', freeze(api));
  when(import(pins.documentURL + 'dravo/runtime.js'), function (runtime) {
    if (runtime && typeof runtime.setTransport === 'function') runtime.setTransport(transport);
    post('dravo:runtime:ready');
  }, function () {});
})();
