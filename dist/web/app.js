// The site service's page: the device table and the routing grid, kept current from the
// service's event stream (with a slow poll beside it). Every text that comes from a device
// goes in through textContent, never as markup.
'use strict';

(() => {
  const TOKEN_KEY = 'kora-token';
  const REFRESH_DEBOUNCE_MS = 400;
  const POLL_MS = 30000;
  // A service that has only just started has found nothing yet, and says so by no event.
  const EMPTY_POLL_MS = 3000;
  // The service sends heartbeats; a stream silent for this long is taken as dead.
  const STREAM_SILENCE_MS = 45000;
  const BACKOFF_FIRST_MS = 1000;
  const BACKOFF_MAX_MS = 30000;
  // Routing waits up to 10 s for the receiver to confirm; this bounds the request itself.
  const ROUTE_TIMEOUT_MS = 30000;
  const REQUEST_TIMEOUT_MS = 20000;
  const FOLLOWS_MARK = '\u25cf';

  const $ = (id) => document.getElementById(id);

  const state = {
    devices: [],
    transmitters: [],
    receivers: [],
    // Per receiver MAC: {tx, text, kind} of its last route from this page.
    routes: new Map(),
    needToken: false,
    tokenWaiters: [],
    refreshing: false,
    refreshAgain: false,
    refreshTimer: 0,
    lastRefresh: 0,
    streamLive: false,
  };

  // --- small helpers ---------------------------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  function token() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  // A row of the service may carry its settings and status flat (as `kora-ctl list --json`
  // prints them) or in nested objects; both read the same here.
  function field(row, key) {
    if (!row || typeof row !== 'object') return undefined;
    if (row[key] !== undefined) return row[key];
    for (const part of ['settings', 'status']) {
      const inner = row[part];
      if (inner && typeof inner === 'object' && inner[key] !== undefined) return inner[key];
    }
    return undefined;
  }

  function nameOf(row) {
    const name = field(row, 'name') ?? field(row, 'deviceName');
    return name === undefined || name === null ? '' : String(name);
  }

  function groupOf(row) {
    const group = field(row, 'groupId');
    return typeof group === 'number' ? group : null;
  }

  function withGroup(row) {
    const group = groupOf(row);
    return group === null ? nameOf(row) : `${nameOf(row)} (group ${group})`;
  }

  // As on the desktop's routing grid: a name containing the text (any case), or the group ID
  // that is the number typed.
  function matches(row, text) {
    const wanted = text.trim();
    if (!wanted) return true;
    if (/^-?\d+$/.test(wanted) && groupOf(row) === Number(wanted)) return true;
    return nameOf(row).toLowerCase().includes(wanted.toLowerCase());
  }

  // --- requests --------------------------------------------------------------------------

  class NeedToken extends Error {}

  async function api(path, options = {}, timeoutMs = REQUEST_TIMEOUT_MS) {
    const headers = Object.assign({ Accept: 'application/json' }, options.headers || {});
    const held = token();
    if (held) headers.Authorization = `Bearer ${held}`;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      const response = await fetch(path, Object.assign({}, options, {
        headers,
        signal: controller.signal,
        cache: 'no-store',
        credentials: 'same-origin',
      }));
      let body = null;
      try {
        body = await response.json();
      } catch (e) {
        body = null;
      }
      if (response.status === 401) {
        askToken(held ? 'The service refused this token.' : 'The service needs a token.');
        throw new NeedToken();
      }
      return { status: response.status, ok: response.ok, body };
    } finally {
      clearTimeout(timer);
    }
  }

  function errorText(result) {
    const reason = result.body && typeof result.body.error === 'string' ? result.body.error : '';
    return reason || `the service answered ${result.status}`;
  }

  // --- the token ---------------------------------------------------------------------------

  function askToken(message) {
    // The requests of one refresh meet the refusal together; the first one's words stay.
    if (state.needToken) return;
    try {
      sessionStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // Storage refused (private mode): the token lives until the page goes.
    }
    state.needToken = true;
    $('token-message').textContent = message;
    const form = $('token-form');
    if (form.hidden) {
      form.hidden = false;
      $('token').focus();
    }
    setConnection('Signed out', 'off');
  }

  function tokenGiven() {
    if (!state.needToken) return Promise.resolve();
    return new Promise((resolve) => state.tokenWaiters.push(resolve));
  }

  function onTokenSubmit(event) {
    event.preventDefault();
    const input = $('token');
    const value = input.value.trim();
    if (!value) return;
    try {
      sessionStorage.setItem(TOKEN_KEY, value);
    } catch (e) {
      // Without storage the token is asked again on the next load.
    }
    input.value = '';
    $('token-form').hidden = true;
    $('token-message').textContent = '';
    state.needToken = false;
    for (const resolve of state.tokenWaiters.splice(0)) resolve();
    scheduleRefresh(0);
  }

  // --- the connection line --------------------------------------------------------------------

  function setConnection(text, kind) {
    const line = $('connection');
    line.textContent = text;
    line.dataset.state = kind;
  }

  // --- refreshing --------------------------------------------------------------------------

  function scheduleRefresh(delay = REFRESH_DEBOUNCE_MS) {
    if (state.refreshTimer) {
      if (delay > 0) return;  // one is due already; events in a burst share it
      clearTimeout(state.refreshTimer);
    }
    state.refreshTimer = setTimeout(() => {
      state.refreshTimer = 0;
      refresh();
    }, delay);
  }

  async function refresh() {
    if (state.refreshing) {
      state.refreshAgain = true;
      return;
    }
    state.refreshing = true;
    try {
      await tokenGiven();
      const [devices, routes] = await Promise.all([api('/api/v1/devices'), api('/api/v1/routes')]);
      if (devices.ok && devices.body && Array.isArray(devices.body.devices)) {
        state.devices = devices.body.devices;
        renderDevices();
      }
      if (routes.ok && routes.body) {
        const { transmitters, receivers } = routes.body;
        state.transmitters = Array.isArray(transmitters) ? transmitters : [];
        state.receivers = Array.isArray(receivers) ? receivers : [];
        renderGrid();
      }
      state.lastRefresh = Date.now();
      if (!devices.ok || !routes.ok) {
        setConnection(`Service error: ${errorText(devices.ok ? routes : devices)}`, 'off');
      } else if (!state.streamLive) {
        setConnection('Connected (no live events yet)', 'poll');
      }
    } catch (e) {
      if (!(e instanceof NeedToken)) setConnection('The service does not answer', 'off');
    } finally {
      state.refreshing = false;
      if (state.refreshAgain) {
        state.refreshAgain = false;
        scheduleRefresh();
      }
    }
  }

  // --- the device table ----------------------------------------------------------------------

  function yesNo(row, key, good, yes, no) {
    const value = field(row, key);
    if (value === undefined || value === null) return { text: '', problem: false };
    const ok = good(value);
    return { text: ok ? yes : no, problem: !ok && field(row, 'online') === true };
  }

  function firmwareOf(row) {
    if (field(row, 'kind') === 'rx') return field(row, 'rxFirmwareVersion') ?? '';
    const tx = field(row, 'txFirmwareVersion') ?? '';
    const encoder = field(row, 'encoderFirmwareVersion') ?? '';
    return encoder ? `${tx} / ${encoder}` : tx;
  }

  function renderDevices() {
    const body = el('tbody');
    let online = 0;
    for (const row of state.devices) {
      const tr = el('tr');
      const mac = field(row, 'macAddress');
      if (mac) tr.dataset.mac = String(mac);
      const error = field(row, 'error');
      const isOnline = field(row, 'online') === true;
      if (isOnline) online += 1;
      tr.className = isOnline ? 'online' : 'offline';
      const link = yesNo(row, 'lanStatus', (v) => v === 1, 'up', 'down');
      const lock = yesNo(row, 'videoLockMode', (v) => v !== 0, 'lock', 'unlock');
      let onlineText = isOnline ? 'online' : 'offline';
      if (error) onlineText = `no answer: ${error}`;
      const group = groupOf(row);
      const cells = [
        { text: nameOf(row), name: 'name' },
        { text: field(row, 'kind') ?? '', name: 'kind' },
        { text: field(row, 'address') ?? '', name: 'address' },
        { text: mac ?? '', name: 'mac' },
        { text: onlineText, name: 'online', problem: !isOnline },
        { text: link.text, name: 'link', problem: link.problem },
        { text: lock.text, name: 'video-lock', problem: lock.problem },
        { text: firmwareOf(row), name: 'firmware' },
        { text: group === null ? '' : group, name: 'group' },
      ];
      for (const cell of cells) {
        const td = el('td', cell.problem ? 'problem' : '', cell.text);
        td.dataset.column = cell.name;
        tr.append(td);
      }
      body.append(tr);
    }
    $('devices').tBodies[0].replaceWith(body);
    $('device-count').textContent = `${state.devices.length} (${online} online)`;
  }

  // --- the routing grid ---------------------------------------------------------------------

  function renderGrid() {
    const table = $('routing');
    const focused = document.activeElement;
    const focusKey = focused && focused.dataset && focused.dataset.rx
      ? `${focused.dataset.rx}|${focused.dataset.tx}` : '';
    const rxFilter = $('rx-filter').value;
    const txFilter = $('tx-filter').value;
    const transmitters = state.transmitters.filter((tx) => matches(tx, txFilter));
    const receivers = state.receivers.filter((rx) => matches(rx, rxFilter));
    const known = new Set(state.transmitters.map((tx) => tx.macAddress));

    const head = el('thead');
    const top = el('tr');
    top.append(el('th', 'corner', 'Receiver \u2193 / Transmitter \u2192'));
    for (const tx of transmitters) {
      const th = el('th', 'tx');
      th.scope = 'col';
      th.append(el('span', 'tx-name', nameOf(tx)));
      const group = groupOf(tx);
      if (group !== null) th.append(el('span', 'group', `(group ${group})`));
      top.append(th);
    }
    // A last column for receivers that follow a transmitter the service does not list.
    const strays = receivers.some((rx) => rx.following && !known.has(rx.following));
    if (strays) {
      const other = el('th', 'tx other', 'Other');
      other.scope = 'col';
      top.append(other);
    }
    head.append(top);

    const body = el('tbody');
    let restore = null;
    for (const rx of receivers) {
      const tr = el('tr');
      tr.dataset.rx = rx.macAddress;
      const th = el('th', 'rx', withGroup(rx));
      th.scope = 'row';
      tr.append(th);
      const route = state.routes.get(rx.macAddress);
      for (const tx of transmitters) {
        const td = el('td');
        const button = el('button', 'cell');
        button.type = 'button';
        button.dataset.rx = rx.macAddress;
        button.dataset.tx = tx.macAddress;
        const follows = rx.following === tx.macAddress;
        button.setAttribute('aria-pressed', follows ? 'true' : 'false');
        button.setAttribute('aria-label', `Route ${nameOf(rx)} to ${nameOf(tx)}`);
        if (follows) {
          button.classList.add('follows');
          button.append(el('span', 'mark', FOLLOWS_MARK));
        }
        if (route && route.tx === tx.macAddress) {
          button.classList.add(`route-${route.kind}`);
          button.append(el('span', 'route-state', route.text));
        }
        if (route && route.kind === 'busy') button.disabled = true;
        td.append(button);
        tr.append(td);
        if (focusKey === `${rx.macAddress}|${tx.macAddress}`) restore = button;
      }
      const unknown = rx.following && !known.has(rx.following)
        ? `unknown transmitter ${rx.following}` : '';
      if (strays) tr.append(el('td', 'other', unknown));
      body.append(tr);
    }
    table.tHead.replaceWith(head);
    table.tBodies[0].replaceWith(body);
    if (restore) restore.focus();
  }

  async function route(rxMac, txMac) {
    const current = state.routes.get(rxMac);
    if (current && current.kind === 'busy') return;
    const rx = state.receivers.find((r) => r.macAddress === rxMac);
    const tx = state.transmitters.find((t) => t.macAddress === txMac);
    const label = rx ? nameOf(rx) : rxMac;
    state.routes.set(rxMac, { tx: txMac, text: 'routing\u2026', kind: 'busy' });
    renderGrid();
    $('route-status').textContent = `${label}: routing to ${tx ? nameOf(tx) : txMac}\u2026`;
    let outcome;
    try {
      const result = await api(`/api/v1/routes/${encodeURIComponent(rxMac)}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ transmitter: txMac }),
      }, ROUTE_TIMEOUT_MS);
      if (result.ok && result.body) {
        outcome = result.body.confirmed
          ? { text: 'confirmed', kind: 'confirmed' }
          : { text: 'not confirmed', kind: 'unconfirmed' };
        if (typeof result.body.detail === 'string') outcome.detail = result.body.detail;
      } else {
        outcome = { text: errorText(result), kind: 'error' };
      }
    } catch (e) {
      outcome = e instanceof NeedToken
        ? { text: 'a token is needed', kind: 'error' }
        : { text: 'the service did not answer', kind: 'error' };
    }
    state.routes.set(rxMac, Object.assign({ tx: txMac }, outcome));
    const detail = outcome.detail && outcome.detail !== outcome.text ? ` (${outcome.detail})` : '';
    $('route-status').textContent = `${label}: ${outcome.text}${detail}`;
    renderGrid();
    scheduleRefresh(0);
  }

  function onGridClick(event) {
    const button = event.target.closest('button.cell');
    if (!button || button.disabled) return;
    route(button.dataset.rx, button.dataset.tx);
  }

  // --- the event stream ----------------------------------------------------------------------

  // Server-Sent Events read from a fetch() body, since EventSource cannot send the token.
  class EventParser {
    constructor(dispatch) {
      this.dispatch = dispatch;
      this.buffer = '';
      this.type = '';
      this.data = [];
    }

    push(text) {
      this.buffer += text;
      for (;;) {
        const end = this.buffer.search(/[\r\n]/);
        if (end < 0) return;
        // A CR at the end of a chunk may be the first half of a CRLF.
        if (this.buffer[end] === '\r' && end === this.buffer.length - 1) return;
        const line = this.buffer.slice(0, end);
        const skip = this.buffer[end] === '\r' && this.buffer[end + 1] === '\n' ? 2 : 1;
        this.buffer = this.buffer.slice(end + skip);
        this.line(line);
      }
    }

    line(line) {
      if (line === '') {
        const type = this.type || 'message';
        const data = this.data.join('\n');
        this.type = '';
        this.data = [];
        this.dispatch(type, data);
        return;
      }
      if (line.startsWith(':')) return;
      const colon = line.indexOf(':');
      const name = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (name === 'event') this.type = value;
      else if (name === 'data') this.data.push(value);
    }
  }

  function onEvent(type) {
    if (type === 'heartbeat') return;
    scheduleRefresh();
  }

  async function streamEvents() {
    let backoff = BACKOFF_FIRST_MS;
    for (;;) {
      await tokenGiven();
      const controller = new AbortController();
      let silence = 0;
      const watch = () => {
        clearTimeout(silence);
        silence = setTimeout(() => controller.abort(), STREAM_SILENCE_MS);
      };
      try {
        watch();
        const headers = { Accept: 'text/event-stream' };
        const held = token();
        if (held) headers.Authorization = `Bearer ${held}`;
        const response = await fetch('/api/v1/events', {
          headers, signal: controller.signal, cache: 'no-store', credentials: 'same-origin',
        });
        if (response.status === 401) {
          askToken(held ? 'The service refused this token.' : 'The service needs a token.');
          continue;
        }
        if (!response.ok || !response.body) throw new Error(`events: ${response.status}`);
        state.streamLive = true;
        backoff = BACKOFF_FIRST_MS;
        setConnection('Live', 'live');
        // What changed while the stream was away.
        scheduleRefresh(0);
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        const parser = new EventParser(onEvent);
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          watch();
          parser.push(decoder.decode(value, { stream: true }));
        }
      } catch (e) {
        // Dropped, refused or silent too long: try again after the backoff.
      } finally {
        clearTimeout(silence);
        controller.abort();
      }
      state.streamLive = false;
      if (state.needToken) continue;
      const wait = backoff + Math.floor(Math.random() * 500);
      setConnection(`Events lost; reconnecting in ${Math.round(wait / 1000)} s`, 'poll');
      await sleep(wait);
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    }
  }

  // --- start ---------------------------------------------------------------------------------

  function start() {
    $('token-form').addEventListener('submit', onTokenSubmit);
    $('routing').addEventListener('click', onGridClick);
    $('rx-filter').addEventListener('input', renderGrid);
    $('tx-filter').addEventListener('input', renderGrid);
    const poll = () => {
      const every = state.devices.length ? POLL_MS : EMPTY_POLL_MS;
      if (Date.now() - state.lastRefresh >= every - 500) scheduleRefresh(0);
      setTimeout(poll, Math.min(every, 1000 + every / 10));
    };
    setTimeout(poll, EMPTY_POLL_MS);
    refresh();
    streamEvents();
  }

  start();
})();
