// The phone page: joins the PC's channel on the relay and sends texts and pictures.
'use strict';
(function () {
  const { tr } = window.QuilloI18n;
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const link = {
    ws: params.get('ws') || '',
    id: params.get('id') || '',
    token: params.get('token') || '',
    t: params.get('t') || '',
    h: params.get('h') || '',
    // Followed only when it is an http(s) URL. The link's exitJs is never run as code.
    exitUrl: params.get('exitUrl') || '',
  };
  const storeKey = 'quillo.' + link.id + '.';
  const STOP_CODES = {
    4000: 'This page was opened on another phone or tab.',
    4001: 'Disconnected by the PC.',
    4003: 'This link has expired or is not valid. Scan the QR code on the PC again.',
    4005: "Today's quota is used up.",
  };
  const MAX_PICTURE_SIDE = 1920;
  const DELIVERED_AFTER_MS = 5000;

  let socket = null;
  let state = 'connecting'; // connecting | waiting | pairing | ready | stopped
  let stopReason = '';
  let seq = 0;
  let sendEnabled = true;
  let trim = false;
  let historyLimit = -1;
  let myKeys = null; // { privateKey, pem }
  let pcKey = null;
  let retryDelay = 500;
  let retryTimer = 0;
  let flushing = false;
  const saved = loadSaved();
  let queue = saved.queue; // not yet handed to the relay: { kind: 'text' | 'image', value }
  let inFlight = saved.inFlight; // handed over, not yet known to have reached the PC: { item, S, at }

  function isHttpUrl(url) {
    try {
      const u = new URL(url, location.href);
      return u.protocol === 'https:' || u.protocol === 'http:';
    } catch (e) {
      return false;
    }
  }

  function storage(fn) {
    try { return fn(localStorage); } catch (e) { return null; }
  }

  // Unsent items and the ones handed over lately survive a reload of the page.
  function loadSaved() {
    const saved = storage((s) => s.getItem(storeKey + 'queue'));
    let data = null;
    try { data = saved ? JSON.parse(saved) : null; } catch (e) { /* start empty */ }
    const valid = (i) => i && typeof i.value === 'string' && (i.kind === 'text' || i.kind === 'image');
    const cutoff = Date.now() - DELIVERED_AFTER_MS;
    return {
      queue: data && Array.isArray(data.queue) ? data.queue.filter(valid) : [],
      inFlight: data && Array.isArray(data.inFlight)
        ? data.inFlight.filter((f) => f && valid(f.item) && typeof f.S === 'number' && f.at > cutoff) : [],
    };
  }

  function saveQueue() {
    const write = (q, f) => storage((s) => { s.setItem(storeKey + 'queue', JSON.stringify({ queue: q, inFlight: f })); return true; });
    // Pictures can be too big for the storage; keep the texts at least.
    if (!write(queue, inFlight)) {
      write(queue.filter((i) => i.kind === 'text'), inFlight.filter((f) => f.item.kind === 'text'));
    }
    render();
  }

  // ---- view ----

  function render() {
    const el = $('state');
    const labels = {
      connecting: 'Connecting…',
      waiting: 'Waiting for the PC…',
      pairing: 'Pairing…',
      ready: pcKey ? 'Connected, end-to-end encrypted' : 'Connected',
      stopped: stopReason || 'Not connected.',
    };
    el.dataset.t = labels[state];
    el.textContent = tr(labels[state]);
    el.className = 'state ' + state;
    const notice = $('notice');
    const message = state === 'stopped' ? stopReason : (state === 'ready' && !sendEnabled ? 'Sending is switched off on the PC.' : '');
    notice.hidden = !message;
    notice.dataset.t = message;
    notice.textContent = tr(message);
    $('reconnect').hidden = state !== 'stopped' || !stopReason || stopReason === STOP_CODES[4003] || stopReason === STOP_CODES[4005];
    const live = state === 'ready' && sendEnabled;
    for (const id of ['toTrad', 'toSimp']) $(id).disabled = !live;
    $('history').disabled = state !== 'ready';
    $('queued').hidden = queue.length === 0;
    $('queuedCount').textContent = String(queue.length);
    $('historySection').hidden = historyLimit === 0;
  }

  // ---- socket ----

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    if (!/^wss?:\/\//.test(link.ws) || !link.id || !link.token) {
      stop(STOP_CODES[4003]);
      return;
    }
    const q = new URLSearchParams({ id: link.id, token: link.token, t: link.t, h: link.h });
    const ticket = storage((s) => s.getItem(storeKey + 'ticket'));
    if (ticket) q.set('ticket', ticket);
    state = 'connecting';
    render();
    const ws = new WebSocket(link.ws + (link.ws.includes('?') ? '&' : '?') + q.toString());
    socket = ws;
    ws.onopen = () => {
      if (socket !== ws) return;
      retryDelay = 500;
      state = 'waiting';
      render();
    };
    ws.onmessage = (ev) => {
      if (socket !== ws) return;
      let msg;
      try { msg = JSON.parse(typeof ev.data === 'string' ? ev.data : ''); } catch (e) { return; }
      if (msg && typeof msg === 'object' && !Array.isArray(msg)) handle(msg, ws).catch(() => {});
    };
    ws.onclose = (ev) => {
      if (socket !== ws) return;
      socket = null;
      pcKey = null;
      // What was handed over long enough before the end has gone through; the rest waits
      // for the PC to tell how far it got.
      const cutoff = Date.now() - DELIVERED_AFTER_MS;
      inFlight = inFlight.filter((f) => f.at > cutoff);
      saveQueue();
      if (STOP_CODES[ev.code]) {
        if (ev.code === 4001 && link.exitUrl && isHttpUrl(link.exitUrl)) {
          location.assign(link.exitUrl);
          return;
        }
        stop(STOP_CODES[ev.code]);
        return;
      }
      scheduleReconnect();
    };
  }

  function stop(reason) {
    state = 'stopped';
    stopReason = reason;
    render();
  }

  function scheduleReconnect() {
    state = 'connecting';
    render();
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 10000);
  }

  // A phone browser may drop the socket while the screen is locked: try at once when the
  // page is seen again or the network returns.
  function wake() {
    if (state === 'stopped' || document.visibilityState !== 'visible') return;
    if (!socket || socket.readyState > 1) {
      retryDelay = 500;
      connect();
    }
  }

  function send(obj, ws) {
    const target = ws || socket;
    if (!target || target.readyState !== 1) return false;
    target.send(JSON.stringify(obj));
    return true;
  }

  async function handle(msg, ws) {
    if (typeof msg.RELAY_TICKET === 'string') storage((s) => s.setItem(storeKey + 'ticket', msg.RELAY_TICKET));
    if (msg.INFO === 'PC_CONNECTED') {
      state = 'pairing';
      render();
      if (!myKeys) myKeys = await QuilloCrypto.generate().catch(() => null);
      send(myKeys ? { CONNECTED: '1.0', P2P_PUBLIC_KEY: myKeys.pem } : { CONNECTED: '1.0' }, ws);
    }
    if (typeof msg.MSG_SEQ === 'number') {
      const pcSeq = Math.trunc(msg.MSG_SEQ);
      pcKey = null;
      if (typeof msg.P2P_PUBLIC_KEY === 'string') pcKey = await QuilloCrypto.importPublicKey(msg.P2P_PUBLIC_KEY).catch(() => null);
      if (socket !== ws) return;
      // Whatever the PC has not seen goes again, in order, before the queue.
      const unseen = inFlight.filter((f) => f.S > pcSeq).map((f) => f.item);
      inFlight = [];
      queue = unseen.concat(queue);
      seq = pcSeq;
      state = 'ready';
      if (typeof msg.SET_SEND_ENABLE === 'boolean') sendEnabled = msg.SET_SEND_ENABLE;
      saveQueue();
      send({ GET_PHONE_SETTINGS: 1, S: ++seq }, ws);
      flush();
      return;
    }
    if (typeof msg.SET_SEND_ENABLE === 'boolean') {
      sendEnabled = msg.SET_SEND_ENABLE;
      render();
      flush();
    }
    if (msg.SET_PHONE_SETTINGS && typeof msg.SET_PHONE_SETTINGS === 'object') {
      const s = msg.SET_PHONE_SETTINGS;
      if (typeof s.IsTrimKeyStroke === 'boolean') trim = s.IsTrimKeyStroke;
      if (typeof s.HistoryLimit === 'number') historyLimit = Math.trunc(s.HistoryLimit);
      render();
    }
    if (Array.isArray(msg.SET_HISTORY_LIST)) showHistory(msg.SET_HISTORY_LIST.filter((x) => typeof x === 'string'));
    if (Array.isArray(msg.SET_HISTORY_LIST_ENCRYPTED) && myKeys) {
      const entries = await Promise.all(msg.SET_HISTORY_LIST_ENCRYPTED
        .filter(Array.isArray).map((e) => QuilloCrypto.decrypt(e.filter((x) => typeof x === 'string'), myKeys.privateKey)));
      showHistory(entries);
    }
    if (typeof msg.SET_VALUE === 'string') showConverted(msg.SET_VALUE);
    if (Array.isArray(msg.SET_VALUE_ENCRYPTED) && myKeys) {
      showConverted(await QuilloCrypto.decrypt(msg.SET_VALUE_ENCRYPTED.filter((x) => typeof x === 'string'), myKeys.privateKey));
    }
    if (msg.E === '*') send({ D: '1', S: ++seq }, ws);
    if (typeof msg.GET_PHONE_INFO === 'string') {
      send({
        REPLY_PHONE_INFO: msg.GET_PHONE_INFO,
        S: ++seq,
        userAgent: navigator.userAgent,
        language: navigator.language,
        platform: navigator.platform || '',
        screen: screen.width + 'x' + screen.height,
        devicePixelRatio: window.devicePixelRatio,
        touch: navigator.maxTouchPoints || 0,
        online: navigator.onLine,
      }, ws);
    }
    if (typeof msg.REDIRECT === 'string' && isHttpUrl(msg.REDIRECT)) {
      socket = null;
      ws.close(1000);
      location.assign(msg.REDIRECT);
    }
  }

  // Sends queued items in order while the PC can take them.
  async function flush() {
    if (flushing) return;
    flushing = true;
    try {
      while (queue.length && state === 'ready' && sendEnabled && socket && socket.readyState === 1) {
        const ws = socket;
        const item = queue[0];
        const S = seq + 1;
        let msg;
        if (pcKey) {
          const enc = await QuilloCrypto.encrypt(item.value, pcKey);
          msg = item.kind === 'image' ? { IMAGE_ENCRYPTED: enc, S } : { TEXT_ENCRYPTED: enc, S };
        } else {
          msg = item.kind === 'image' ? { IMAGE: item.value, S } : { TEXT: item.value, S };
        }
        if (socket !== ws || state !== 'ready' || queue[0] !== item) continue;
        if (!send(msg, ws)) break;
        seq = S;
        queue.shift();
        inFlight.push({ item, S, at: Date.now() });
        saveQueue();
      }
    } finally {
      flushing = false;
    }
  }

  function enqueue(kind, value) {
    queue.push({ kind, value });
    saveQueue();
    flush();
  }

  // ---- actions ----

  function sendText() {
    const box = $('text');
    let text = box.value;
    if (trim) text = text.replace(/^[\s\u00a0\u3000]+|[\s\u00a0\u3000]+$/g, '');
    if (!text) return;
    enqueue('text', text);
    box.value = '';
    storage((s) => s.removeItem(storeKey + 'draft'));
  }

  async function sendConvert(key) {
    const text = $('text').value;
    if (!text || state !== 'ready') return;
    const S = ++seq;
    send(pcKey ? { [key + '_ENCRYPTED']: await QuilloCrypto.encrypt(text, pcKey), S } : { [key]: text, S });
  }

  function showConverted(text) {
    $('convertedBox').hidden = false;
    $('converted').textContent = text;
  }

  function requestHistory() {
    if (state !== 'ready') return;
    send(pcKey && myKeys ? { GET_HISTORY_LIST_ENCRYPTED: 1, S: ++seq } : { GET_HISTORY_LIST: 1, S: ++seq });
  }

  function showHistory(entries) {
    const list = $('historyList');
    list.textContent = '';
    const shown = historyLimit >= 0 ? entries.slice(0, historyLimit) : entries;
    $('historyHint').hidden = shown.length === 0;
    if (!shown.length) {
      const li = document.createElement('li');
      li.dataset.t = 'No history.';
      li.textContent = tr('No history.');
      list.appendChild(li);
      return;
    }
    for (const entry of shown) {
      const li = document.createElement('li');
      const again = document.createElement('button');
      again.type = 'button';
      again.className = 'entry';
      again.textContent = entry;
      again.onclick = () => enqueue('text', entry);
      const del = document.createElement('button');
      del.type = 'button';
      del.className = 'delete';
      del.dataset.t = 'Delete';
      del.textContent = tr('Delete');
      del.onclick = async () => {
        const S = ++seq;
        send(pcKey ? { DEL_HISTORY_ENCRYPTED: await QuilloCrypto.encrypt(entry, pcKey), S } : { DEL_HISTORY: entry, S });
        requestHistory();
      };
      li.append(again, del);
      list.appendChild(li);
    }
  }

  function loadImage(file) {
    return new Promise((resolve, reject) => {
      const url = URL.createObjectURL(file);
      const img = new Image();
      img.onload = () => { URL.revokeObjectURL(url); resolve(img); };
      img.onerror = () => { URL.revokeObjectURL(url); reject(new Error('not a picture')); };
      img.src = url;
    });
  }

  async function sendPicture(file) {
    const img = await loadImage(file);
    let w = img.naturalWidth, h = img.naturalHeight;
    const scale = $('shrink').checked ? Math.min(1, MAX_PICTURE_SIDE / Math.max(w, h)) : 1;
    w = Math.max(1, Math.round(w * scale));
    h = Math.max(1, Math.round(h * scale));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d').drawImage(img, 0, 0, w, h);
    enqueue('image', canvas.toDataURL('image/png'));
  }

  // ---- wiring ----

  let composing = false;
  const box = $('text');
  box.value = storage((s) => s.getItem(storeKey + 'draft')) || '';
  box.addEventListener('input', () => storage((s) => s.setItem(storeKey + 'draft', box.value)));
  box.addEventListener('compositionstart', () => { composing = true; });
  // Some browsers send the Enter that ends a composition after compositionend.
  box.addEventListener('compositionend', () => { setTimeout(() => { composing = false; }, 0); });
  box.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || !$('enterSend').checked) return;
    if (e.isComposing || composing || e.keyCode === 229) return;
    e.preventDefault();
    sendText();
  });
  $('enterSend').checked = storage((s) => s.getItem('quillo.enterSend')) === '1';
  $('enterSend').addEventListener('change', (e) => storage((s) => s.setItem('quillo.enterSend', e.target.checked ? '1' : '0')));
  $('send').addEventListener('click', sendText);
  $('picture').addEventListener('change', (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (file) sendPicture(file).catch(() => {});
  });
  $('toTrad').addEventListener('click', () => sendConvert('CHI_SIMP_TRAD'));
  $('toSimp').addEventListener('click', () => sendConvert('CHI_TRAD_SIMP'));
  $('history').addEventListener('click', requestHistory);
  $('copy').addEventListener('click', async () => {
    const text = $('converted').textContent;
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      box.value = text; // no clipboard access: put it where the user can copy it by hand
    }
    $('copy').dataset.t = 'Copied';
    $('copy').textContent = tr('Copied');
    setTimeout(() => { $('copy').dataset.t = 'Copy'; $('copy').textContent = tr('Copy'); }, 1500);
  });
  $('reconnect').addEventListener('click', () => { stopReason = ''; retryDelay = 500; connect(); });
  $('lang').value = QuilloI18n.lang;
  $('lang').addEventListener('change', (e) => QuilloI18n.setLanguage(e.target.value));
  document.addEventListener('quillo-language', render);
  document.addEventListener('visibilitychange', wake);
  window.addEventListener('online', wake);
  window.addEventListener('pageshow', wake);

  QuilloI18n.apply();
  render();
  connect();

  // For the page's own tests and for debugging in the browser console.
  window.QuilloPhone = { get state() { return state; }, get seq() { return seq; }, get queued() { return queue.length; },
    get encrypted() { return !!pcKey; }, get trim() { return trim; }, get socket() { return socket; } };
})();
