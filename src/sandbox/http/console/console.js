// The sandbox's console. Every value from the server is put on the page as text (never as
// markup), and characters that could reorder or break the page are shown as escapes.
'use strict';

const page = {
  csrf: '',
  operator: false,
  app: '',
  apps: [],
  lastApp: '',
  log: [],
  timer: 0,
  busy: false,
  again: false,
  kinds: [],         // the app's tables as last shown: [{kind, title, count}]
  opsCount: 0,
  openLog: new Set(),  // requests whose detail row is open, by key
};

const $ = (id) => document.getElementById(id);

// Control characters, line breaks and bidirectional controls, shown as \n or \u202e.
const unsafe = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;
function shown(value) {
  return String(value ?? '').replace(unsafe, (ch) => {
    if (ch === '\n') return '\\n';
    if (ch === '\r') return '\\r';
    if (ch === '\t') return '\\t';
    return '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0');
  });
}

// An instant as this browser's local time to the millisecond, the full value on hover.
const pad = (n, w = 2) => String(n).padStart(w, '0');
function when(value) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return el('span', {}, value);
  const text = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} `
    + `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  return el('time', { datetime: shown(value), title: shown(value) }, text);
}

// An element with constant attributes and children: nodes, or text that is shown().
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name === 'class') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value);
  }
  for (const child of children) {
    node.append(child instanceof Node ? child : document.createTextNode(shown(child)));
  }
  return node;
}

class SignedOut extends Error {}

async function api(path, options = {}) {
  const headers = {};
  if (options.method && options.method !== 'GET') {
    headers['Content-Type'] = 'application/json';
    headers['X-Orbelin-CSRF'] = page.csrf;
  }
  const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store', ...options, headers });
  if (res.status === 401) {
    showSignedOut();
    throw new SignedOut();
  }
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

// The command line that shows a row's record, and its Copy button (handled by one listener
// on the page, which reads the row's data-command).
function commandCell(command) {
  return el('td', { class: 'command' }, el('code', {}, command), ' ',
    el('button', { type: 'button', class: 'copy' }, 'Copy'));
}

function showSignedOut() {
  clearInterval(page.timer);
  page.timer = 0;
  page.csrf = '';
  $('signed-in').hidden = true;
  $('sign-out').hidden = true;
  $('who').textContent = '';
  for (const id of ['tree', 'jump', 'resources', 'operations-rows', 'log-rows', 'record-json']) $(id).replaceChildren();
  $('signed-out').hidden = false;
  document.body.dataset.ready = 'signed-out';
}

function renderTree(tree) {
  page.apps = [];
  const nav = $('tree');
  nav.replaceChildren();
  for (const tenant of tree.tenants) {
    nav.append(el('h3', {}, `${tenant.name} (${tenant.id})`));
    const children = new Map();
    for (const app of tenant.apps) {
      page.apps.push(app.id);
      if (!children.has(app.parent)) children.set(app.parent, []);
      children.get(app.parent).push(app);
    }
    const list = (parent) => {
      const ul = el('ul');
      for (const app of children.get(parent) || []) {
        const li = el('li', {}, el('button', {
          type: 'button',
          'data-app': app.id,
          onclick: () => selectApp(app.id),
        }, `${app.name} (${app.id})`));
        if (children.has(app.id)) li.append(list(app.id));
        ul.append(li);
      }
      return ul;
    };
    nav.append(list(''));
  }
}

function selectApp(app) {
  page.app = app;
  history.replaceState(null, '', '#' + encodeURIComponent(app));
  for (const b of document.querySelectorAll('nav button')) {
    b.setAttribute('aria-current', String(b.dataset.app === app));
  }
  $('record').hidden = true;
  refresh();
}

async function showRecord(kind, id) {
  const record = await api(`/console/api/apps/${encodeURIComponent(page.app)}/${kind}/${encodeURIComponent(id)}`);
  $('record-title').textContent = shown(`${kind} ${id}`);
  // JSON text escapes every control character itself; only bidirectional controls remain.
  $('record-json').textContent = JSON.stringify(record, null, 2).split('\n').map(shown).join('\n');
  $('record').hidden = false;
}

// Rows are built directly (a thousand of them on every change); their buttons are handled by
// one listener on the list.
function renderResources(answer) {
  $('app-title').textContent = shown(`App ${answer.app}`);
  const parts = [];
  const empty = answer.kinds.filter((k) => k.rows.length === 0).map((k) => k.title);
  page.kinds = answer.kinds.filter((k) => k.rows.length > 0)
    .map((k) => ({ kind: k.kind, title: k.title, count: k.rows.length }));
  for (const kind of answer.kinds) {
    if (kind.rows.length === 0) continue;
    parts.push(el('h3', { id: `kind-${kind.kind}` }, `${kind.title} (${kind.rows.length})`));
    const head = el('tr', {}, ...kind.columns.map((c) => el('th', {}, c)), el('th', {}, ''), el('th', {}, 'COMMAND'));
    const body = document.createElement('tbody');
    for (const row of kind.rows) {
      const tr = document.createElement('tr');
      tr.dataset.kind = kind.kind;
      tr.dataset.id = row.id;
      tr.dataset.command = row.command;
      // What the search box matches: the id and every cell (names, addresses, states).
      tr.dataset.find = [row.id, ...row.cells].join('\n').toLowerCase();
      for (const c of row.cells) tr.insertCell().textContent = shown(c);
      const json = document.createElement('button');
      json.type = 'button';
      json.className = 'show-json';
      json.textContent = 'JSON';
      tr.insertCell().append(json);
      tr.append(commandCell(row.command));
      body.append(tr);
    }
    parts.push(el('table', { 'data-kind': kind.kind }, el('thead', {}, head), body));
  }
  if (empty.length) parts.push(el('p', { class: 'none' }, `None in this app: ${empty.join(', ')}.`));
  $('resources').replaceChildren(...parts);
  applySearch();
  renderJump();
}

// The navigation: each table of the app, the operations, the requests and, for operators, the
// faults, with their counts; a click scrolls there.
function renderJump() {
  const link = (target, title, count) => el('a', { href: `#${target}`, 'data-target': target },
    title, count === undefined ? '' : el('span', { class: 'count' }, String(count)));
  const links = page.kinds.map((k) => link(`kind-${k.kind}`, k.title, k.count));
  links.push(link('operations', 'Operations', page.opsCount));
  links.push(link('requests', 'Requests', page.log.length));
  if (page.operator) links.push(link('faults', 'Faults'));
  $('jump').replaceChildren(...links);
}

// Shows only the resource rows whose id or name holds the search text.
function applySearch() {
  const words = $('search').value.trim().toLowerCase();
  let found = 0;
  for (const table of document.querySelectorAll('#resources table')) {
    let shownRows = 0;
    for (const tr of table.tBodies[0].rows) {
      const hit = !words || tr.dataset.find.includes(words);
      tr.hidden = !hit;
      if (hit) shownRows++;
    }
    // A table with nothing found goes, heading and all.
    table.hidden = shownRows === 0;
    if (table.previousElementSibling) table.previousElementSibling.hidden = shownRows === 0;
    found += shownRows;
  }
  renderLog();
  const requests = words ? document.querySelectorAll('#log-rows tr.entry').length : 0;
  $('search-count').textContent = words
    ? `${found} found${requests ? `, ${requests} ${requests === 1 ? 'request' : 'requests'}` : ''}` : '';
}

async function copy(button, text) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = 'Copied';
  } catch {
    button.textContent = 'Copy failed';
  }
  setTimeout(() => { button.textContent = 'Copy'; }, 1500);
}

function renderOperations(ops) {
  page.opsCount = ops.total;
  $('operations-note').textContent = ops.total > ops.items.length
    ? `The newest ${ops.items.length} of ${ops.total}.` : '';
  $('operations-rows').replaceChildren(...ops.items.map((op) => el('tr', {
    'data-id': op.id,
    'data-command': op.command,
    class: op.state.endsWith('FAILED') ? 'failed' : '',
  },
  el('td', {}, op.id),
  el('td', {}, op.action),
  el('td', {}, `${op.kind} ${op.resource}`),
  el('td', {}, op.state, op.message ? el('div', { class: 'note' }, op.message) : ''),
  el('td', { class: 'progress' }, el('progress', { max: '100', value: String(op.progress) }), ` ${op.progress}%`),
  el('td', {}, when(op.created)),
  commandCell(op.command))));
}

const succeeded = (status) => status === 'OK' || /^[23]\d\d$/.test(status);
const logKey = (r) => `${r.time}|${r.caller}|${r.request}|${r.status}`;

// The status filter: any, failures, then the statuses seen, HTTP's by number and gRPC's by
// name, each group sorted.
function renderStatusFilter() {
  const select = $('log-status');
  const seen = [...new Set(page.log.map((r) => r.status))];
  const http = seen.filter((v) => /^\d+$/.test(v)).sort((a, b) => Number(a) - Number(b));
  const grpc = seen.filter((v) => !/^\d+$/.test(v)).sort();
  const want = JSON.stringify([http, grpc]);
  if (select.dataset.groups === want) return;
  select.dataset.groups = want;
  const chosen = select.value;
  const group = (label, values) => el('optgroup', { label }, ...values.map((v) => el('option', { value: v }, v)));
  select.replaceChildren(el('option', { value: '' }, 'any'), el('option', { value: 'failures' }, 'failures'),
    ...(http.length ? [group('HTTP', http)] : []), ...(grpc.length ? [group('gRPC', grpc)] : []));
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

function renderLog() {
  renderStatusFilter();
  const status = $('log-status').value;
  const words = $('log-text').value.toLowerCase();
  const searched = $('search').value.trim().toLowerCase();
  const rows = page.log.filter((r) => {
    if (status === 'failures' ? succeeded(r.status) : status && r.status !== status) return false;
    const fields = [r.caller, r.request, r.status, r.message, r.app, r.requestId];
    const holds = (w) => fields.some((v) => (v || '').toLowerCase().includes(w));
    // The search box finds requests too: by their id, path, caller or why.
    return (!words || holds(words)) && (!searched || holds(searched));
  });
  $('log-count').textContent = `${rows.length} of the last ${page.log.length}`;
  const trs = [];
  for (const r of rows) {
    const key = logKey(r);
    trs.push(el('tr', { class: `entry${succeeded(r.status) ? '' : ' failed'}`, 'data-key': key },
      el('td', {}, when(r.time)), el('td', {}, r.caller || '-'), el('td', {}, r.request),
      el('td', {}, r.status), el('td', { class: 'why' }, r.message || ''), el('td', {}, String(r.ms))));
    if (page.openLog.has(key)) {
      const item = (term, value) => [el('dt', {}, term), el('dd', {}, value)];
      trs.push(el('tr', { class: 'detail' }, el('td', { colspan: '6' }, el('dl', {},
        ...item('time', r.time), ...item('caller', r.caller || '-'), ...item('app', r.app || '-'),
        ...item('request', r.request), ...item('status', r.status),
        ...item('why', r.message || '-'), ...item('duration', `${r.ms} ms`),
        ...item('request id', r.requestId || '-')))));
    }
  }
  $('log-rows').replaceChildren(...trs);
}

function describeFaults(f) {
  const parts = [];
  if (f.latencyMs > 0) parts.push(`latency ${f.latencyMs} ms`);
  if (f.failRate > 0) parts.push(`fail rate ${f.failRate}`);
  for (const [name, code] of Object.entries(f.fail)) parts.push(`${name}=${code}`);
  return parts;
}

function renderFaults(f) {
  const parts = describeFaults(f);
  const state = $('faults-state');
  state.className = parts.length ? 'alert' : 'note';
  state.textContent = shown(parts.length ? `In force: ${parts.join('; ')}` : 'No faults in force.');
  $('faults-form').hidden = !f.mayChange;
  if (f.mayChange && !$('faults-form').contains(document.activeElement)) {
    $('fault-latency').value = String(f.latencyMs);
    $('fault-rate').value = String(f.failRate);
    $('fault-fail').value = Object.entries(f.fail).map(([n, c]) => `${n}=${c}`).join('\n');
  }
}

async function setFaults(faults) {
  $('fault-error').textContent = '';
  try {
    renderFaults(await api('/console/api/faults', { method: 'POST', body: JSON.stringify(faults) }));
  } catch (e) {
    if (!(e instanceof SignedOut)) $('fault-error').textContent = shown(e.message);
  }
}

let lastResources = '';
// asked: answers already asked for ({app, log, faults}, each a promise).
async function refresh(asked = {}) {
  if (!page.csrf) return;
  if (page.busy) {
    page.again = true;  // an app was chosen while a refresh was under way
    return;
  }
  page.busy = true;
  page.again = false;
  try {
    const [app, log, faults] = await Promise.all([
      asked.app || (page.app ? api(`/console/api/apps/${encodeURIComponent(page.app)}`) : null),
      asked.log || api('/console/api/log'),
      asked.faults || api('/console/api/faults'),
    ]);
    if (app) {
      // A thousand rows are rebuilt only when something in them changed.
      const text = JSON.stringify(app.kinds);
      if (text !== lastResources || page.lastApp !== app.app) renderResources(app);
      lastResources = text;
      page.lastApp = app.app;
      renderOperations(app.operations);
    }
    page.log = log.requests;
    renderLog();
    renderJump();
    renderFaults(faults);
  } catch (e) {
    if (!(e instanceof SignedOut)) $('fault-error').textContent = shown(`The sandbox did not answer: ${e.message}`);
  } finally {
    page.busy = false;
  }
  if (page.again) refresh();
}

async function start() {
  $('sign-out').addEventListener('click', async () => {
    try {
      await api('/console/api/logout', { method: 'POST', body: '{}' });
    } catch { /* signed out either way */ }
    showSignedOut();
  });
  $('record-close').addEventListener('click', () => { $('record').hidden = true; });
  $('signed-in').addEventListener('click', (event) => {
    const button = event.target.closest('button');
    const row = button && button.closest('tr');
    if (!row) return;
    if (button.classList.contains('show-json')) showRecord(row.dataset.kind, row.dataset.id);
    if (button.classList.contains('copy')) copy(button, row.dataset.command);
  });
  $('log-rows').addEventListener('click', (event) => {
    const row = event.target.closest('tr.entry');
    if (!row) return;
    const key = row.dataset.key;
    if (!page.openLog.delete(key)) page.openLog.add(key);
    renderLog();
  });
  $('search').addEventListener('input', applySearch);
  $('jump').addEventListener('click', (event) => {
    const a = event.target.closest('a');
    if (!a) return;
    // The address keeps naming the app; the link only scrolls.
    event.preventDefault();
    const target = document.getElementById(a.dataset.target);
    if (target) target.scrollIntoView();
  });
  $('log-status').addEventListener('change', renderLog);
  $('log-text').addEventListener('input', renderLog);
  $('faults-form').addEventListener('submit', (event) => {
    event.preventDefault();
    setFaults({
      latencyMs: Number.parseInt($('fault-latency').value || '0', 10),
      failRate: Number.parseFloat($('fault-rate').value || '0'),
      fail: $('fault-fail').value.split('\n').map((s) => s.trim()).filter(Boolean),
    });
  });
  $('fault-clear').addEventListener('click', () => setFaults({ latencyMs: 0, failRate: 0, fail: [] }));
  window.addEventListener('hashchange', () => {
    const app = decodeURIComponent(location.hash.slice(1));
    if (page.apps.includes(app) && app !== page.app) selectApp(app);
  });

  // Everything the first view needs is asked for at once: the session, the tree, the log, the
  // faults, and the app the address names.
  const wanted = decodeURIComponent(location.hash.slice(1));
  const quiet = (promise) => promise.catch(() => null);
  const asked = {
    app: wanted ? quiet(api(`/console/api/apps/${encodeURIComponent(wanted)}`)) : null,
    log: quiet(api('/console/api/log')),
    faults: quiet(api('/console/api/faults')),
  };
  let session, tree;
  try {
    [session, tree] = await Promise.all([api('/console/api/session'), api('/console/api/tree')]);
  } catch {
    return;
  }
  page.csrf = session.csrf;
  page.operator = session.operator;
  $('who').textContent = shown(`${session.name} <${session.email}>${session.operator ? ', operator' : ''}`);
  $('sign-out').hidden = false;
  $('signed-out').hidden = true;
  $('signed-in').hidden = false;
  renderTree(tree);
  page.app = page.apps.includes(wanted) ? wanted : page.apps[0] || '';
  for (const b of document.querySelectorAll('nav button')) {
    b.setAttribute('aria-current', String(b.dataset.app === page.app));
  }
  if (page.app !== wanted || !(await asked.app)) asked.app = null;
  if (!(await asked.log) || !(await asked.faults)) asked.log = asked.faults = null;
  await refresh(asked);
  // From the start of the navigation to the first complete page, for the load figure.
  window.consoleLoadMs = performance.now();
  document.body.dataset.ready = 'true';
  page.timer = setInterval(() => refresh(), 1000);
}

document.addEventListener('DOMContentLoaded', start);
