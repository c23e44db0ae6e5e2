// The front end's way into the back end, defined in the main frame of the application's own
// page before any of its scripts run: window.__CORVANE__. See README ("The bridge").
(() => {
  'use strict';
  const ORIGIN = __CORVANE_ORIGIN__;
  if (window.top !== window || location.origin !== ORIGIN || '__CORVANE__' in window) return;

  // Taken now, so that page scripts replacing globals later cannot bend the bridge.
  const doc = document;
  const Event = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  const pending = new Map();
  const listeners = new Map(); // event name -> Map(listener id -> handler)
  let nextRequest = 1;
  let nextListener = 1;

  doc.addEventListener('corvane:answer', (event) => {
    if (typeof event.detail !== 'string') return;
    let message, reply;
    try {
      message = parse(event.detail);
    } catch (_) {
      return;
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    try {
      reply = parse(message.reply);
    } catch (_) {
      reply = null;
    }
    if (reply && has(reply, 'ok')) waiter.resolve(reply.ok);
    else waiter.reject(reply && typeof reply.err === 'string' ? reply.err : 'no answer from the back end');
  });

  doc.addEventListener('corvane:event', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try {
      message = parse(event.detail);
    } catch (_) {
      return;
    }
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  });

  const send = (message) =>
    new Promise((resolve, reject) => {
      const id = nextRequest++;
      pending.set(id, { resolve, reject });
      message.id = id;
      doc.dispatchEvent(new Event('corvane:request', { detail: stringify(message) }));
    });

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  const invoke = (cmd, args = {}) => {
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      const bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return send({ kind: 'invoke', cmd, bytes: toBase64(bytes) });
    }
    return send({ kind: 'invoke', cmd, args });
  };

  const core = (op, args = {}) => send({ kind: 'core', op, args });

  const unlisten = (event, which) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of handlers) if (id === which || handler === which) handlers.delete(id);
    if (handlers.size === 0) listeners.delete(event);
  };

  const listen = (event, handler) => {
    if (typeof event !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen needs an event name and a handler function');
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  };

  const once = (event, handler) => {
    let off = null;
    const promise = listen(event, (e) => {
      if (off) off();
      handler(e);
    });
    return promise.then((fn) => (off = fn));
  };

  const snake = (name) => name.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
  const getters = (service, names) =>
    Object.freeze(Object.fromEntries(names.map((name) => [name, (args) => core(`${service}.${snake(name)}`, args)])));

  const messageOptions = (options) => (typeof options === 'string' ? { title: options } : { ...(options || {}) });

  const api = {
    invoke,
    listen,
    once,
    unlisten,
    emit: (event, payload) => core('event.emit', { event, payload }),
    emitTo: (target, event, payload) => core('event.emit_to', { target, event, payload }),
    core,
    app: Object.freeze({
      getName: () => core('app.name'),
      getVersion: () => core('app.version'),
      getFrameworkVersion: () => core('app.framework_version'),
      getIdentifier: () => core('app.identifier'),
    }),
    window: getters('window', [
      'title', 'scaleFactor', 'innerPosition', 'outerPosition', 'innerSize', 'outerSize', 'isFullscreen',
      'isMinimized', 'isMaximized', 'isFocused', 'isDecorated', 'isResizable', 'isMaximizable', 'isMinimizable',
      'isClosable', 'isVisible', 'isEnabled', 'isAlwaysOnTop', 'currentMonitor', 'primaryMonitor',
      'availableMonitors', 'cursorPosition', 'theme', 'getAllWindows', 'internalToggleMaximize',
    ]),
    webview: Object.freeze({
      getAllWebviews: () => core('webview.get_all_webviews'),
      position: () => core('webview.webview_position'),
      size: () => core('webview.webview_size'),
    }),
    path: Object.freeze({
      join: (...paths) => core('path.join', { paths }),
      resolve: (...paths) => core('path.resolve', { paths }),
      normalize: (path) => core('path.normalize', { path }),
      dirname: (path) => core('path.dirname', { path }),
      extname: (path) => core('path.extname', { path }),
      basename: (path, ext) => core('path.basename', { path, ext }),
      isAbsolute: (path) => core('path.is_absolute', { path }),
      resolveDirectory: (directory) => core('path.resolve_directory', { directory }),
    }),
    dialog: Object.freeze({
      open: (options = {}) => core('dialog.open', options),
      save: (options = {}) => core('dialog.save', options),
      message: (message, options) => core('dialog.message', { ...messageOptions(options), message, buttons: 'ok' }),
      ask: (message, options) => core('dialog.message', { ...messageOptions(options), message, buttons: 'yesNo' }),
      confirm: (message, options) =>
        core('dialog.message', { ...messageOptions(options), message, buttons: 'okCancel' }),
    }),
  };
  // The one window query that takes arguments.
  api.window = Object.freeze({ ...api.window, monitorFromPoint: (x, y) => core('window.monitor_from_point', { x, y }) });

  Object.defineProperty(window, '__CORVANE__', { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
})();
