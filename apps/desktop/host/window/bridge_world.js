// The bridge's half in its own script world of the main frame. Only this world can post to
// the back end; page scripts reach it through DOM events that carry JSON text, and answers
// and back-end events go back the same way. Nothing runs here for another origin.
(() => {
  'use strict';
  const ORIGIN = __CORVANE_ORIGIN__;
  if (window.top !== window || location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvane;
  if (!channel) return;

  const tell = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  const answer = (id, reply) => tell('corvane:answer', JSON.stringify({ id, reply }));
  const failure = (text) => JSON.stringify({ err: text });

  document.addEventListener('corvane:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try {
      id = JSON.parse(event.detail).id;
    } catch (_) {
      return;
    }
    channel.postMessage(event.detail).then(
      (reply) => answer(id, typeof reply === 'string' ? reply : failure('no answer from the back end')),
      (error) => answer(id, failure(String(error && error.message ? error.message : error))));
  });

  // Called by the back end with one event line.
  globalThis.__corvaneDeliver = (text) => tell('corvane:event', text);
})();
