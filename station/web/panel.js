// The operator panel. Every text from the station is put on the page with textContent, never
// as markup: board texts and scans may hold anything.
'use strict';

const TEXTS = {
  zh: {
    title: '产线测试', boards_today: '今日板数', first_pass_yield: '直通率',
    final_yield: '最终良率', retest_rate: '复测率',
    failing_most: '失败最多', offline: '连接中断', online: '已连接', other_language: 'English',
    mac: 'MAC', prod_no: '生产号', label: '标签', plan: '方案', waiting: '等待板卡',
    running: '测试中', scan: '扫描标签', scan_hint: '扫描或输入标签后按回车',
    mes_unreachable: 'MES 无法连接', scan_refused: '标签被拒绝', send_failed: '发送失败',
    retest: '重测', abort: '中止',
    action_refused: '操作被拒绝', confirm: '确认', yes: '是', no: '否',
    pass: '合格', fail: '不合格', error: '无法测试', interrupted: '已中断', none: '无',
    records_unavailable: '记录无法保存', records_fault: '记录无法保存，新板卡暂不开始：',
    attempt: n => `第${n}次`, seconds: s => `${s} 秒`,
  },
  en: {
    title: 'Line test', boards_today: 'Boards today', first_pass_yield: 'First-pass yield',
    final_yield: 'Final yield', retest_rate: 'Retest rate',
    failing_most: 'Failing most', offline: 'Disconnected', online: 'Connected',
    other_language: '中文', mac: 'MAC', prod_no: 'Prod. no.', label: 'Label', plan: 'Plan',
    waiting: 'Waiting for a board', running: 'Testing', scan: 'Scan label',
    scan_hint: 'Scan or type the label, then Enter', mes_unreachable: 'MES unreachable',
    scan_refused: 'Label refused',
    send_failed: 'Could not send', retest: 'Retest', abort: 'Abort',
    action_refused: 'Refused by the line', confirm: 'Confirm', yes: 'Yes', no: 'No', pass: 'PASS',
    fail: 'FAIL', error: 'ERROR', interrupted: 'INTERRUPTED', none: 'none',
    records_unavailable: 'Records unavailable',
    records_fault: 'Records cannot be stored; no new board starts:',
    attempt: n => `attempt ${n}`, seconds: s => `${s} s`,
  },
};
const MARKS = { pass: '✓', fail: '✗', error: '!', skipped: '–', pending: '·', running: '▶' };
const VERDICT_WORDS = { pass: 'PASS', fail: 'FAIL', error: 'ERROR', interrupted: 'INTERRUPTED' };

let lang = localStorage.getItem('k5-panel-lang') === 'en' ? 'en' : 'zh';
let clockOffset = 0;  // station time minus this browser's time, ms
let lastSummary = null;
let lastSeq = -1;  // id of the newest message shown
const slots = new Map();  // slot id -> { doc, tile, parts }

function t(key, ...args) {
  const v = TEXTS[lang][key];
  return typeof v === 'function' ? v(...args) : v;
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function reasonText(reason) {
  return reason ? (reason[lang] || reason.en || '') : '';
}

function testName(test) {
  return lang === 'zh' ? test.name : (test.name_en || test.name);
}

function applyLanguage() {
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  document.title = t('title');
  for (const e of document.querySelectorAll('[data-t]')) {
    if (e.id === 'link') continue;
    e.textContent = t(e.dataset.t);
  }
  document.getElementById('lang').textContent = t('other_language');
  setLink(document.getElementById('link').classList.contains('up'));
  for (const s of slots.values()) renderTile(s);
  if (lastSummary) renderSummary(lastSummary);
}

function setLink(up) {
  const link = document.getElementById('link');
  link.classList.toggle('up', up);
  link.classList.toggle('down', !up);
  link.textContent = up ? t('online') : t('offline');
}

// The parts of a tile that live as long as the slot: the scan field keeps its focus and text,
// the prompt buttons their focus, while the rest is redrawn.
function createTile(id) {
  const tile = el('section', 'tile');
  tile.dataset.slot = id;
  const body = el('div', 'body');
  const prompts = el('div', 'prompts');
  const form = el('form', 'scan');
  const label = el('label');
  const input = el('input', 'scan-input');
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.maxLength = 128;
  input.id = 'scan-' + slots.size;
  label.htmlFor = input.id;
  const error = el('span', 'scan-error');
  form.append(label, input, error);
  form.addEventListener('submit', ev => {
    ev.preventDefault();
    const text = input.value;
    if (text.trim() === '') return;
    input.value = '';
    error.textContent = '';
    lastScanned = [...document.querySelectorAll('#tiles .tile')].indexOf(tile);
    post(`/api/slots/${encodeURIComponent(id)}/scan`, { label: text }).then(ok => {
      if (!ok) error.textContent = t('scan_refused');
    }, () => { error.textContent = t('send_failed'); });
  });
  const actions = el('div', 'actions');
  const actionError = el('span', 'action-error');
  tile.append(body, actions, prompts, form);
  document.getElementById('tiles').append(tile);
  return { tile, body, actions, actionError, prompts, form, label, input, error, promptKey: null };
}

function post(path, body) {
  return fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }).then(r => r.ok);
}

function answer(id, prompt, yes) {
  post(`/api/slots/${encodeURIComponent(id)}/answer`, { prompt_id: prompt.id, yes });
}

function elapsedSeconds(startMs) {
  return Math.max(0, Math.floor((Date.now() + clockOffset - startMs) / 1000));
}

function renderTile(s) {
  const d = s.doc;
  const p = s.parts;
  const done = d.state !== 'running' && d.outcome && d.outcome !== 'running';
  p.tile.dataset.state = d.state;
  p.tile.dataset.outcome = d.outcome || '';
  for (const v of ['pass', 'fail', 'error', 'interrupted'])
    p.tile.classList.toggle('verdict-' + v, done && d.outcome === v);
  p.tile.classList.toggle('scan-wanted', !!d.scan_wanted);

  const head = el('div', 'head');
  head.append(el('span', 'slot-id', d.slot),
              el('span', 'addr', d.address ? `${d.address}:${d.port}` : ''),
              el('span', 'plan', d.plan ? `${t('plan')} ${d.plan}` : ''));

  const ident = el('dl', 'ident');
  const macs = d.mac.filter(m => m).join(' ');
  ident.append(el('dt', null, t('mac')), el('dd', 'mac', macs || '–'),
               el('dt', null, t('prod_no')), el('dd', 'prodno', d.prod_no || '–'));
  if (d.label) ident.append(el('dt', null, t('label')), el('dd', 'label', d.label));

  const status = done && !d.records_unavailable ? verdictPart(d) : statusPart(d);
  const tests = el('ol', 'tests');
  p.rows = d.tests.map(testRow);
  tests.append(...p.rows);
  p.status = status;
  p.body.replaceChildren(head, ident, status, tests);

  renderActions(s, done);
  renderPrompts(s);
  p.label.textContent = t('scan');
  p.input.placeholder = t('scan_hint');
}

// PASS or FAIL across the tile, and what went wrong: each failed test with its reason, and the
// run's own reason where no test says it already (a label that does not match, a board not
// reached).
function verdictPart(d) {
  const verdict = el('div', 'verdict');
  verdict.append(el('span', 'verdict-word', VERDICT_WORDS[d.outcome] || d.outcome));
  if (lang === 'zh') verdict.append(el('span', 'verdict-local', t(d.outcome)));
  const why = [];
  const failed = d.tests.filter(test => test.outcome === 'fail' || test.outcome === 'error');
  if (d.reason && !failed.some(test => test.reason_code === d.reason_code))
    why.push(reasonText(d.reason));
  for (const test of failed) {
    const r = reasonText(test.reason);
    why.push(r ? `${testName(test)}: ${r}` : testName(test));
  }
  for (const w of why) verdict.append(el('span', 'verdict-why', w));
  return verdict;
}

// The test running with its elapsed time, or what the slot does.
function statusPart(d) {
  if (d.records_unavailable) return el('div', 'state records-unavailable', t('records_unavailable'));
  if (d.mes_waiting) return el('div', 'state mes-waiting', t('mes_unreachable'));
  if (!d.current)
    return el('div', 'state', d.state === 'waiting' || !d.outcome ? t('waiting') : t('running'));
  const current = el('div', 'current', testName(d.current));
  current.dataset.code = d.current.code;
  const elapsed = el('span', 'elapsed', t('seconds', elapsedSeconds(d.current.start_ms)));
  elapsed.dataset.start = d.current.start_ms;
  current.append(elapsed);
  return current;
}

function testRow(test) {
  const row = el('li', 'test');
  row.dataset.outcome = test.outcome;
  row.dataset.code = test.code;
  row.append(el('span', 'mark', MARKS[test.outcome] || '?'), el('span', 'name', testName(test)));
  if (test.attempt > 1) row.append(el('span', 'why', t('attempt', test.attempt)));
  const r = reasonText(test.reason);
  if (r) row.append(el('span', 'why', r));
  return row;
}

// Abort while a run is in flight, Retest once the slot's run has closed. The line decides: a
// refusal is shown on the tile until the slot changes.
function renderActions(s, done) {
  const d = s.doc;
  const p = s.parts;
  const key = `${lang}|${d.state}|${done}`;
  if (key === p.actionKey) return;
  p.actionKey = key;
  p.actionError.textContent = '';
  const which = d.state === 'running' ? 'abort' : done ? 'retest' : null;
  const buttons = [];
  if (which) {
    const b = el('button', which, t(which));
    b.type = 'button';
    b.addEventListener('click', () => {
      b.disabled = true;
      p.actionError.textContent = '';
      post(`/api/slots/${encodeURIComponent(d.slot)}/${which}`, {}).then(ok => {
        b.disabled = false;
        if (!ok) p.actionError.textContent = t('action_refused');
      }, () => { b.disabled = false; p.actionError.textContent = t('send_failed'); });
    });
    buttons.push(b);
  }
  p.actions.replaceChildren(...buttons, p.actionError);
}

function renderPrompts(s) {
  const d = s.doc;
  const p = s.parts;
  const key = lang + '|' + d.prompts.map(x => x.id).join('|');
  if (key === p.promptKey) return;
  const hadFocus = p.prompts.contains(document.activeElement);
  p.promptKey = key;
  const boxes = d.prompts.map(prompt => {
    const box = el('div', 'prompt');
    box.dataset.prompt = prompt.id;
    box.setAttribute('role', 'alert');
    box.append(el('p', 'prompt-text', prompt.text));
    const buttons = prompt.yes_no
      ? [[t('yes'), true, 'yes'], [t('no'), false, 'no']]
      : [[t('confirm'), true, 'confirm']];
    for (const [text, yes, cls] of buttons) {
      const b = el('button', cls, text);
      b.type = 'button';
      b.addEventListener('click', () => { b.disabled = true; answer(d.slot, prompt, yes); });
      box.append(b);
    }
    return box;
  });
  p.prompts.replaceChildren(...boxes);
  if (hadFocus || boxes.length) placeFocus();
}

// Where the operator's keys go. An open prompt's button has the keyboard, so that Enter
// confirms it; the operator goes along the line, so a label goes to the next slot after the
// last scanned one that asks for one. Text being typed is never interrupted.
let lastScanned = -1;  // index of the tile that took the last scan

function nextScanField() {
  const tiles = [...document.querySelectorAll('#tiles .tile')];
  const wanted = tiles.map((tile, i) => [tile, i]).filter(([tile]) =>
    tile.classList.contains('scan-wanted'));
  if (!wanted.length) return null;
  return (wanted.find(([, i]) => i > lastScanned) || wanted[0])[0].querySelector('.scan-input');
}

function placeFocus() {
  const active = document.activeElement;
  const inScan = active && active.classList.contains('scan-input');
  if (inScan && active.value !== '') return;
  if (active && active.closest && active.closest('.prompt') && !active.disabled) return;
  const button = document.querySelector('.prompt button:not([disabled])');
  if (button) { button.focus(); return; }
  if (inScan && active.closest('.tile').classList.contains('scan-wanted')) return;
  const field = nextScanField();
  if (field) field.focus();
}

// A scanner types wherever the keyboard is: its text (and the Enter after it) goes to the slot
// that asks for a label, never to a prompt's button.
document.addEventListener('keydown', ev => {
  if (ev.key.length !== 1 || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  const active = document.activeElement;
  if (active && active.classList.contains('scan-input')) return;
  const field = nextScanField();
  if (field) field.focus();
}, true);

function updateSlot(doc) {
  clockOffset = doc.now_ms - Date.now();
  let s = slots.get(doc.slot);
  if (!s) {
    s = { doc, parts: createTile(doc.slot) };
    slots.set(doc.slot, s);
  }
  s.doc = doc;
  renderTile(s);
  placeFocus();
}

// One test of a slot changed: its entry, the test running and the slot's state. While the run
// goes on only that test's row and the running test are redrawn.
function updateTest(change) {
  const s = slots.get(change.slot);
  if (!s) return;
  clockOffset = change.now_ms - Date.now();
  const index = change.test.position - 1;
  const same = s.doc.state === change.state && change.state === 'running' &&
    s.parts.rows && index < s.parts.rows.length;
  s.doc.tests[index] = change.test;
  s.doc.current = change.current;
  s.doc.state = change.state;
  if (same) {
    const row = testRow(change.test);
    s.parts.rows[index].replaceWith(row);
    s.parts.rows[index] = row;
    const status = statusPart(s.doc);
    s.parts.status.replaceWith(status);
    s.parts.status = status;
  } else {
    renderTile(s);
  }
  placeFocus();
}

function renderSummary(y) {
  lastSummary = y;
  document.getElementById('boards').textContent = String(y.boards);
  const share = v => (v === null || v === undefined ? '–' : `${(v * 100).toFixed(1)}%`);
  document.getElementById('fpy').textContent = share(y.first_pass_yield);
  document.getElementById('final').textContent = share(y.final_yield);
  document.getElementById('retest').textContent = share(y.retest_rate);
  const items = y.top_failures.map(f =>
    el('li', null, `${lang === 'zh' ? f.name : f.name_en} ×${f.count}`));
  if (!items.length) items.push(el('li', 'none', t('none')));
  document.getElementById('top').replaceChildren(...items);
}

// The banner across the page while the station cannot store its records, naming the cause.
function renderRecords(r) {
  const banner = document.getElementById('records-fault');
  banner.hidden = !r.fault;
  document.getElementById('records-why').textContent = r.fault || '';
}

function showLine(line) {
  document.getElementById('station').textContent = line.station;
  const seen = new Set(line.slots.map(d => d.slot));
  for (const [id, s] of slots) {
    if (!seen.has(id)) { s.parts.tile.remove(); slots.delete(id); }
  }
  for (const d of line.slots) updateSlot(d);
  renderSummary(line.summary);
  renderRecords({ fault: line.records_fault });
}

// The present state at once from the API, then every change from the station's event stream,
// whose first message is the present state again; whichever is newer wins.
function connect() {
  fetch('/api/line').then(r => (r.ok ? r.json() : null)).then(line => {
    if (line && line.seq > lastSeq) { lastSeq = line.seq; showLine(line); }
  }, () => {});
  const events = new EventSource('/events');
  const take = (show) => (e) => {
    const seq = Number(e.lastEventId);
    if (e.type !== 'line' && seq <= lastSeq) return;
    lastSeq = seq;
    show(JSON.parse(e.data));
  };
  events.addEventListener('open', () => setLink(true));
  events.addEventListener('error', () => setLink(false));
  events.addEventListener('line', take(showLine));
  events.addEventListener('slot', take(updateSlot));
  events.addEventListener('test', take(updateTest));
  events.addEventListener('summary', take(renderSummary));
  events.addEventListener('records', take(renderRecords));
}

// The running test's elapsed time, counted here between the station's updates.
setInterval(() => {
  for (const e of document.querySelectorAll('.elapsed[data-start]'))
    e.textContent = t('seconds', elapsedSeconds(Number(e.dataset.start)));
}, 500);

document.getElementById('lang').addEventListener('click', () => {
  lang = lang === 'zh' ? 'en' : 'zh';
  localStorage.setItem('k5-panel-lang', lang);
  applyLanguage();
});

applyLanguage();
connect();
