// The operator panel. Every text from the station is put on the page with textContent, never
// as markup: board texts and scans may hold anything.
'use strict';

const TEXTS = {
  zh: {
    title: '产线测试', boards_today: '今日板数', first_pass_yield: '直通率',
    final_yield: '最终良率', retest_rate: '复测率',
    failing_most: '失败最多', offline: '连接中断', online: '已连接', other_language: 'English',
    mac: 'MAC', prod_no: '生产号', label: '标签', plan: '方案',
    wait_scan: '请扫描标签', wait_key: '请按键', wait_confirm: '请确认', wait_board: '等待板卡',
    wait_take_off: '请取下板卡', wait_place: '请放置板卡', wait_place_next: '请放置下一块板卡',
    board: '板卡', testing: '测试中', scan: '扫描标签', scan_here: '本工位的标签',
    scan_hint: '扫描或输入标签后按回车', mes_unreachable: 'MES 无法连接', scan_refused: '标签被拒绝', send_failed: '发送失败',
    scan_for: s => `工位 ${s} 的标签`, scan_any: '任一板卡的标签', scan_taken: (l, s) => `${l} → 工位 ${s}`, scan_refused_as: (l, why) => `${l} 被拒绝：${why}`,
    more_tests: n => `还有 ${n} 项`,
    retest: '重测', abort: '中止', action_refused: '操作被拒绝', confirm: '确认', yes: '是',
    no: '否', pass: '合格', fail: '不合格', error: '无法测试', interrupted: '已中断', none: '无',
    nothing_waits: '无需操作', waits: '等待操作：',
    keys_waiting: (n, s) => `按键 ${n}（工位 ${s}）`,
    confirms_waiting: (n, s) => `确认 ${n}（工位 ${s}）`,
    scans_waiting: (n, s) => `扫描 ${n}（工位 ${s}）`,
    list: a => a.join('、'), sep: ' · ',
    records_unavailable: '记录无法保存', records_fault: '记录无法保存，新板卡暂不开始：',
    mes_refused: 'MES 拒绝了出站：', mes_refused_what: '条，请修正后运行 k5_station records resend',
    attempt: n => `第${n}次`, seconds: s => `${s} 秒`,
    guard_suspects: '夹具可疑，请检查工位：', guard_alarm: '产线警报：',
    release: '释放工位', operator_id: '操作员工号', release_how: '检查夹具后输入工号并释放，或放入标准板',
    wait_release: '工位暂停，等待释放', unproven: '长时间未经标准板验证', proven_at: when => `上次验证 ${when}`,
  },
  en: {
    title: 'Line test', boards_today: 'Boards today', first_pass_yield: 'First-pass yield',
    final_yield: 'Final yield', retest_rate: 'Retest rate',
    failing_most: 'Failing most', offline: 'Disconnected', online: 'Connected',
    other_language: '中文', mac: 'MAC', prod_no: 'Prod. no.', label: 'Label', plan: 'Plan',
    wait_scan: 'Scan the label', wait_key: 'Press the key', wait_confirm: 'Confirm the result',
    wait_board: 'Waiting for a board', wait_take_off: 'Take the board off',
    wait_place: 'Place a board', wait_place_next: 'Place the next board', board: 'Board',
    testing: 'Testing', scan: 'Scan label', scan_here: 'Label for this slot',
    scan_hint: 'Scan or type the label, then Enter',
    scan_for: s => `Label for slot ${s}`, scan_any: 'Any board\'s label', scan_taken: (l, s) => `${l} → slot ${s}`, scan_refused_as: (l, why) => `${l} refused: ${why}`,
    more_tests: n => `${n} more test${n > 1 ? 's' : ''}`,
    mes_unreachable: 'MES unreachable',
    scan_refused: 'Label refused', send_failed: 'Could not send', retest: 'Retest',
    abort: 'Abort', action_refused: 'Refused by the line', confirm: 'Confirm', yes: 'Yes',
    no: 'No', pass: 'PASS', fail: 'FAIL', error: 'ERROR', interrupted: 'INTERRUPTED',
    none: 'none', nothing_waits: 'Nothing waits for you', waits: 'Waiting: ',
    keys_waiting: (n, s) => `${n} key press${n > 1 ? 'es' : ''} (slot${n > 1 ? 's' : ''} ${s})`,
    confirms_waiting: (n, s) => `${n} confirmation${n > 1 ? 's' : ''} (slot${n > 1 ? 's' : ''} ${s})`,
    scans_waiting: (n, s) => `${n} scan${n > 1 ? 's' : ''} (slot${n > 1 ? 's' : ''} ${s})`,
    list: a => a.join(', '), sep: ' · ',
    records_unavailable: 'Records unavailable',
    records_fault: 'Records cannot be stored; no new board starts:',
    mes_refused: 'The MES refused check-outs for good:', mes_refused_what: '; once it is mended, run k5_station records resend',
    attempt: n => `attempt ${n}`, seconds: s => `${s} s`,
    guard_suspects: 'Fixture suspect, check the slots:', guard_alarm: 'Line alarm:',
    release: 'Release slot', operator_id: 'Operator id',
    release_how: 'Check the fixture, then enter your id and release it, or test a golden board',
    wait_release: 'Held: waits to be released', unproven: 'Not proven by a golden board for a while', proven_at: when => `last proven ${when}`,
  },
};
// The line's reasons for a refused scan, in Chinese; any other reason shows as the line gives it.
const REFUSALS_ZH = [
  [/^a label is 1 to 64 printable characters$/, () => '标签应为1到64个可打印字符'],
  [/^more than one waiting board has (.*): name the slot$/, l => `多块等待中的板卡都是 ${l}：请在工位旁扫描`],
  [/^no board waits for a label$/, () => '没有板卡在等待标签'],
  [/^no board waits for this label$/, () => '没有板卡在等待此标签'],
  [/^(.*) is not the board in slot (.*) \((.*)\)$/s, (l, s, b) => `${l} 不是工位 ${s} 的板卡（${b}）`],
  [/^no waiting board is (.*)$/s, l => `没有等待中的板卡是 ${l}`],
  [/^no such slot$/, () => '没有此工位'],
];

function refusalText(why) {
  if (lang !== 'zh' || !why) return why || t('scan_refused');
  for (const [pattern, text] of REFUSALS_ZH) {
    const m = why.match(pattern);
    if (m) return text(...m.slice(1));
  }
  return why;
}

const MARKS = { pass: '✓', fail: '✗', error: '!', skipped: '–', pending: '·', running: '▶' };
const VERDICT_WORDS = { pass: 'PASS', fail: 'FAIL', error: 'ERROR', interrupted: 'INTERRUPTED' };

let lang = localStorage.getItem('k5-panel-lang') === 'en' ? 'en' : 'zh';
let clockOffset = 0;  // station time minus this browser's time, ms
let lastSummary = null;
let lastSeq = -1;  // id of the newest message shown
const slots = new Map();  // slot id -> { doc, parts }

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

// A text the station gives in both languages ({zh, en}), or one for both.
function localText(text) {
  if (!text) return '';
  return typeof text === 'string' ? text : (text[lang] || text.en || text.zh || '');
}

function reasonText(reason) {
  return localText(reason);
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
  renderWaiting();
  renderLineScan();
  renderScanAnswers();
  renderGuardBanners(guardBanners);
}

function setLink(up) {
  const link = document.getElementById('link');
  link.classList.toggle('up', up);
  link.classList.toggle('down', !up);
  link.textContent = up ? t('online') : t('offline');
}

// ---- The layout: every tile on screen ----

// Tile sizes, largest first: a size is taken when the tiles of the window's grid are at least
// this big. A full tile lists every test; a medium one leaves out the identity; a compact one
// keeps the verdict with what failed, the test running and what waits for the operator.
const SIZES = [
  { name: 'full', w: 300, h: 290 },
  { name: 'medium', w: 200, h: 185 },
  { name: 'compact', w: 140, h: 96 },
];
const GAP = 8;

// The grid that gives every tile the most room in the window: tiles a little wider than high.
function layout() {
  const main = document.getElementById('tiles');
  const n = Math.max(1, slots.size);
  const width = document.documentElement.clientWidth - 2 * GAP;
  const top = main.getBoundingClientRect().top + window.scrollY;
  const height = window.innerHeight - top - 2 * GAP;
  let best = null;
  for (let cols = 1; cols <= n; cols++) {
    const rows = Math.ceil(n / cols);
    const w = Math.floor((width - GAP * (cols - 1)) / cols);
    const h = Math.floor((height - GAP * (rows - 1)) / rows);
    const score = Math.min(w / 1.1, h);
    if (!best || score > best.score) best = { cols, w, h, score };
  }
  let size = SIZES.find(s => best.w >= s.w && best.h >= s.h);
  let { cols, w, h } = best;
  if (!size) {
    // More slots than the window holds: the smallest tiles, and the page scrolls.
    size = SIZES[SIZES.length - 1];
    cols = Math.max(1, Math.floor((width + GAP) / (size.w + GAP)));
    w = Math.floor((width - GAP * (cols - 1)) / cols);
    h = size.h;
  }
  const key = `${cols}|${w}|${h}|${size.name}`;
  if (main.dataset.layout === key) return;
  main.dataset.layout = key;
  main.dataset.size = size.name;
  main.style.gridTemplateColumns = `repeat(${cols}, minmax(0, 1fr))`;
  main.style.gridAutoRows = `${h}px`;
  main.style.setProperty('--tile-h', `${h}px`);
  main.style.setProperty('--tile-w', `${w}px`);
  for (const sl of slots.values()) scheduleCut(sl);
}

let layoutPending = false;
function scheduleLayout() {
  if (layoutPending) return;
  layoutPending = true;
  requestAnimationFrame(() => { layoutPending = false; layout(); });
}
window.addEventListener('resize', scheduleLayout);

// ---- Tiles ----

// The parts of a tile that live as long as the slot: the scan field keeps its focus and text,
// the prompt buttons their focus, while the rest is redrawn.
function createTile(id) {
  const tile = el('section', 'tile');
  tile.dataset.slot = id;
  const head = el('div', 'head');
  const slotId = el('span', 'slot-id', id);
  const serial = el('span', 'serial');
  const actions = el('div', 'actions');
  head.append(slotId, serial, actions);
  const wait = el('div', 'wait');
  // The board waiting for its label, and the last scan refused for this slot.
  const waitingBoard = el('div', 'waiting-board');
  const refused = el('div', 'refused');
  // The verdict or the test running comes before the prompts, which never push it away.
  const status = el('div', 'status');
  status.style.display = 'contents';
  const prompts = el('div', 'prompts');
  const body = el('div', 'body');
  body.style.display = 'contents';
  const more = el('div', 'more');
  more.hidden = true;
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
  form.hidden = true;
  form.addEventListener('submit', ev => {
    ev.preventDefault();
    const text = input.value;
    if (text.trim() === '') return;
    input.value = '';
    error.textContent = '';
    // A refusal shows on the tile as the line tells it; here only a scan that did not go out.
    sendScan(text, id).then(answer => {
      if (!answer.ok && answer.unsent) error.textContent = answer.text;
    });
  });
  const actionError = el('span', 'action-error');
  // The fixture guard's word on the slot; a held slot's release, with who checked the fixture.
  const guard = el('div', 'guard');
  const guardText = el('div', 'guard-text');
  const guardHow = el('div', 'guard-how');
  const release = el('form', 'release');
  const who = el('input', 'release-operator');
  who.autocomplete = 'off';
  who.spellcheck = false;
  who.maxLength = 64;
  const releaseButton = el('button', 'release-button');
  releaseButton.type = 'submit';
  const releaseError = el('span', 'release-error');
  release.append(who, releaseButton, releaseError);
  release.addEventListener('submit', ev => {
    ev.preventDefault();
    const operator = who.value.trim();
    // The station takes 1 to 64 printable ASCII characters and says so otherwise.
    if (!/^[\x21-\x7e][\x20-\x7e]{0,63}$/.test(operator)) {
      releaseError.textContent = t('operator_id');
      who.focus();
      return;
    }
    releaseButton.disabled = true;
    releaseError.textContent = '';
    post(`/api/slots/${encodeURIComponent(id)}/release`, { operator }).then(ok => {
      releaseButton.disabled = false;
      if (!ok) releaseError.textContent = t('action_refused');
    }, () => { releaseButton.disabled = false; releaseError.textContent = t('send_failed'); });
  });
  const guardNote = el('div', 'guard-note');
  guard.append(guardText, guardHow, release);
  guard.hidden = true;
  release.hidden = true;
  guardNote.hidden = true;
  tile.append(head, wait, waitingBoard, refused, guard, guardNote, status, prompts, body, more, form);
  document.getElementById('tiles').append(tile);
  scheduleLayout();
  return { tile, serial, wait, waitingBoard, refused, statusBox: status, body, more, actions,
           actionError, prompts, form, label, input, error, promptKey: null, guard, guardText,
           guardHow, release, who, releaseButton, releaseError, guardNote };
}

// A scanned label goes to the line, which gives it to the waiting board it names; `slot` is
// the field's slot, a hint for a board that cannot tell who it is. The answer is shown on the
// line's bar: where the label went, or why the line refused it.
function sendScan(text, slot) {
  const body = slot ? { label: text, slot } : { label: text };
  return fetch('/api/scan', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }).then(r => r.json().catch(() => ({})).then(doc => {
    const label = text.trim();
    const answer = r.ok
      ? { ok: true, text: t('scan_taken', label, doc.slot), slot: doc.slot }
      : { ok: false, text: t('scan_refused_as', label, refusalText(doc.error)) };
    showScanAnswer(answer, label, doc);
    return answer;
  }), () => {
    const answer = { ok: false, unsent: true, text: t('send_failed') };
    showScanAnswer(answer, text.trim(), {});
    return answer;
  });
}

// The last scans' answers, newest first, redrawn in the page's language.
const scanAnswers = [];
function showScanAnswer(answer, label, doc) {
  scanAnswers.unshift({ ok: answer.ok, label, doc, failed: !doc.slot && !doc.error });
  scanAnswers.length = Math.min(scanAnswers.length, 4);
  renderScanAnswers();
}

function renderScanAnswers() {
  const items = scanAnswers.map(a => {
    const text = a.ok ? t('scan_taken', a.label, a.doc.slot)
      : a.failed ? `${a.label}: ${t('send_failed')}`
      : t('scan_refused_as', a.label, refusalText(a.doc.error));
    const item = el('li', a.ok ? 'taken' : 'refused', text);
    if (a.doc.slot) item.dataset.slot = a.doc.slot;
    return item;
  });
  document.getElementById('scan-answers').replaceChildren(...items);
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

function isDone(d) {
  return d.state !== 'running' && d.outcome && d.outcome !== 'running';
}

// What the slot waits for, in words: the operator first, then the board.
function waitText(d) {
  if (d.prompts.length) return d.prompts.some(p => !p.yes_no) ? t('wait_key') : t('wait_confirm');
  if (d.scan_wanted) return t('wait_scan');
  if (d.records_unavailable) return t('records_unavailable');
  if (d.mes_waiting) return t('mes_unreachable');
  if (d.state === 'running') return t('testing');
  // A continuous line's slot says which board it waits for: the tested one to go, or the next.
  if (d.wait === 'take_off') return t('wait_take_off');
  if (d.wait === 'release') return t('wait_release');
  if (d.wait === 'place') return isDone(d) ? t('wait_place_next') : t('wait_place');
  // A slot that is not testing waits for its board: with the panel the line keeps going, and
  // a finished slot's next board is the one that comes after the board it tested.
  return t('wait_board');
}

function renderTile(s) {
  const d = s.doc;
  const p = s.parts;
  const done = isDone(d);
  const wait = d.scan_wanted ? 'scan' : (d.state === 'running' ? '' : d.wait || '');
  // Once that board is off, its verdict is the last board's: it stays, muted.
  const previous = done && (wait === 'place' || wait === 'scan');
  p.tile.dataset.state = d.state;
  p.tile.dataset.outcome = d.outcome || '';
  p.tile.dataset.wait = wait;
  for (const v of ['pass', 'fail', 'error', 'interrupted'])
    p.tile.classList.toggle('verdict-' + v, done && !previous && d.outcome === v);
  p.tile.classList.toggle('previous', previous);
  p.tile.classList.toggle('scan-wanted', !!d.scan_wanted);
  // Only what waits for the operator asks (and pulses): a prompt, or a board's label.
  p.tile.classList.toggle('asks', d.prompts.length > 0 || !!d.scan_wanted);
  p.serial.textContent = d.prod_no || d.label || (d.mac && d.mac[0]) || '';
  p.wait.textContent = waitText(d);
  p.waitingBoard.textContent = d.scan_wanted && d.waiting_board ? d.waiting_board : '';
  p.waitingBoard.dataset.label = t('board');
  p.refused.textContent = d.refused
    ? t('scan_refused_as', d.refused.label, refusalText(d.refused.why)) : '';

  const where = el('div', 'where',
                   [d.address ? `${d.address}:${d.port}` : '', d.plan ? `${t('plan')} ${d.plan}` : '']
                     .filter(x => x).join('  '));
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
  p.statusBox.replaceChildren(status);
  if (listSizes && p.tests) listSizes.unobserve(p.tests);
  p.tests = tests;
  p.body.replaceChildren(where, ident, tests);
  if (listSizes) listSizes.observe(tests);

  renderGuard(s);
  renderActions(s, done);
  renderPrompts(s);
  // The slot's own field, while its board waits for a label: a hint for a board that cannot
  // tell who it is; any label scanned anywhere still goes to the board it names.
  p.form.hidden = !d.scan_wanted;
  if (p.form.hidden) p.error.textContent = '';
  p.label.textContent = t('scan_here');
  p.input.placeholder = t('scan_hint');
  scheduleCut(s);
}

// The guard's state of the slot: suspect or held with the evidence; a held slot says how to
// release it and offers the release; a slot unproven for a while has a note.
function renderGuard(s) {
  const g = s.doc.guard || {};
  const p = s.parts;
  const held = g.state === 'held';
  p.tile.dataset.guard = g.state || '';
  p.guard.hidden = !g.state;
  p.guardText.textContent = g.state ? localText(g.text) : '';
  p.guardHow.textContent = held ? t('release_how') : '';
  p.release.hidden = !held;
  if (!held) p.releaseError.textContent = '';
  p.who.placeholder = t('operator_id');
  p.who.setAttribute('aria-label', t('operator_id'));
  p.releaseButton.textContent = t('release');
  const unproven = guardBanners.some(b => b.kind === 'unproven' && b.slot === s.doc.slot);
  const proven = g.proven_ms ? t('proven_at', new Date(g.proven_ms).toLocaleString(
    lang === 'zh' ? 'zh-CN' : 'en-GB', { hour12: false })) : '';
  p.guardNote.hidden = !unproven && !proven;
  p.guardNote.classList.toggle('unproven', unproven);
  p.guardNote.textContent = [unproven ? t('unproven') : '', proven].filter(x => x).join(t('sep'));
}

// The fixture guard's banners: one naming the suspect slots with the evidence of each, and the
// line alarms in a banner of their own.
let guardBanners = [];
function renderGuardBanners(banners) {
  guardBanners = Array.isArray(banners) ? banners : [];
  const suspects = guardBanners.filter(b => b.kind === 'suspect' || b.kind === 'unproven');
  const alarms = guardBanners.filter(b => b.kind === 'line_alarm');
  const slotsNamed = [...new Set(suspects.filter(b => b.kind === 'suspect').map(b => b.slot))];
  const box = document.getElementById('guard-suspects');
  box.hidden = suspects.length === 0;
  document.getElementById('guard-slots').textContent = t('list', slotsNamed);
  document.getElementById('guard-why').replaceChildren(
    ...suspects.map(b => el('li', b.kind, localText(b.text))));
  document.getElementById('guard-alarms').hidden = alarms.length === 0;
  document.getElementById('guard-alarm-why').replaceChildren(
    ...alarms.map(b => el('li', 'line_alarm', localText(b.text))));
  for (const sl of slots.values()) renderGuard(sl);
  scheduleLayout();
}

// A list cut by its tile says how many tests do not show: counted again when the tile's
// parts change, when the list's room changes and once a font has loaded.
const cutPending = new Set();
const listSizes = typeof ResizeObserver === 'function' ? new ResizeObserver(entries => {
  for (const e of entries) {
    const s = slots.get(e.target.closest('.tile').dataset.slot);
    if (s) scheduleCut(s);
  }
}) : null;
if (document.fonts) {
  document.fonts.addEventListener('loadingdone', () => {
    for (const sl of slots.values()) scheduleCut(sl);
  });
}

function scheduleCut(s) {
  if (!cutPending.size) requestAnimationFrame(markCuts);
  cutPending.add(s);
}

function markCuts() {
  const all = [...cutPending];
  cutPending.clear();
  for (const s of all) markCut(s);
}

function markCut(s) {
  const p = s.parts;
  const list = p.tests;
  if (!list || !p.rows.length || getComputedStyle(list).display === 'none') {
    p.more.hidden = true;
    return;
  }
  // The line takes its room from the list: shown before the rows are counted, and hidden
  // only when every row fits beside it, so that it never comes and goes by itself.
  if (p.more.hidden) {
    if (list.scrollHeight <= list.clientHeight + 1) return;
    p.more.hidden = false;
  }
  const bottom = list.getBoundingClientRect().bottom + 0.5;
  const cut = p.rows.filter(row => row.getBoundingClientRect().bottom > bottom).length;
  const text = t('more_tests', cut);
  if (p.more.textContent !== text) p.more.textContent = text;
  p.more.hidden = cut === 0;
}

// PASS or FAIL across the tile, and what went wrong: each failed test with its reason, and the
// run's own reason where no test says it already (a label that does not match, a board not
// reached).
function verdictPart(d) {
  const verdict = el('div', 'verdict');
  const line = el('div', 'verdict-line');
  const word = el('span', 'verdict-word', VERDICT_WORDS[d.outcome] || d.outcome);
  if (word.textContent.length > 6) word.classList.add('long');
  line.append(word);
  if (lang === 'zh') line.append(el('span', 'verdict-local', t(d.outcome)));
  verdict.append(line);
  const why = [];
  const failed = d.tests.filter(test => test.outcome === 'fail' || test.outcome === 'error');
  if (d.reason && !failed.some(test => test.reason_code === d.reason_code))
    why.push([reasonText(d.reason), '']);
  for (const test of failed) {
    const r = reasonText(test.reason);
    why.push([r ? `${testName(test)}: ${r}` : testName(test), test.detail]);
  }
  for (const [w, detail] of why) {
    verdict.append(el('span', 'verdict-why', w));
    // The board's own line about the failure, as text.
    if (detail) verdict.append(el('span', 'verdict-detail', detail));
  }
  return verdict;
}

// The test running with its elapsed time, or nothing more than the wait line says.
function statusPart(d) {
  if (d.records_unavailable) return el('div', 'state records-unavailable', t('records_unavailable'));
  if (d.mes_waiting) return el('div', 'state mes-waiting', t('mes_unreachable'));
  if (!d.current) return el('div', 'state');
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
  const why = [];
  if (test.attempt > 1) why.push(t('attempt', test.attempt));
  const r = reasonText(test.reason);
  if (r) why.push(r);
  if (why.length) row.append(el('span', 'why', why.join(' ')));
  if (test.detail) row.append(el('span', 'detail', test.detail));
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
  p.actions.replaceChildren(p.actionError, ...buttons);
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
    box.append(el('p', 'prompt-text', localText(prompt.text)));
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

// ---- What waits for the operator ----

// The bar across the page: how many prompts and scans wait, and in which slots.
function renderWaiting() {
  const keys = [], confirms = [], scans = [];
  for (const [id, s] of slots) {
    if (s.doc.prompts.some(p => !p.yes_no)) keys.push(id);
    if (s.doc.prompts.some(p => p.yes_no)) confirms.push(id);
    if (s.doc.scan_wanted) scans.push(id);
  }
  const parts = [];
  if (keys.length) parts.push(t('keys_waiting', keys.length, t('list', keys)));
  if (confirms.length) parts.push(t('confirms_waiting', confirms.length, t('list', confirms)));
  if (scans.length) parts.push(t('scans_waiting', scans.length, t('list', scans)));
  const bar = document.getElementById('waiting');
  bar.classList.toggle('asks', parts.length > 0);
  bar.dataset.prompts = keys.length + confirms.length;
  bar.dataset.scans = scans.length;
  bar.textContent = parts.length ? t('waits') + parts.join(t('sep')) : t('nothing_waits');
}

// Where the operator's keys go. An open prompt's button has the keyboard, so that Enter
// confirms it; else the line's scan field has it while a board waits for its label. A scan
// goes to the board it names, whatever field it was typed in. Text being typed is never
// interrupted.
function lineScanField() {
  const field = document.getElementById('scan-field');
  return field.closest('form').hidden ? null : field;
}

function anyScanWanted() {
  for (const s of slots.values()) if (s.doc.scan_wanted) return true;
  return false;
}

// The line's scan field shows where any plan scans labels.
function renderLineScan() {
  let scans = false;
  for (const s of slots.values()) scans = scans || !!s.doc.scan;
  const form = document.getElementById('line-scan');
  if (form.hidden === scans) { form.hidden = !scans; scheduleLayout(); }
  form.classList.toggle('wanted', anyScanWanted());
  if (namedSlot && !slots.has(namedSlot)) namedSlot = '';
  const label = form.querySelector('label');
  const text = namedSlot ? t('scan_for', namedSlot) : t('scan');
  if (label.textContent !== text) label.textContent = text;
  document.getElementById('scan-field').placeholder = t('scan_any');
}

function placeFocus() {
  const active = document.activeElement;
  const inScan = active && active.classList.contains('scan-input');
  if (inScan && active.value !== '') return;
  if (active && active.closest && active.closest('.prompt') && !active.disabled) return;
  const button = document.querySelector('.prompt button:not([disabled])');
  if (button) { button.focus(); return; }
  if (inScan && !active.closest('form').hidden) return;
  const field = lineScanField();
  if (field && anyScanWanted()) field.focus();
}

// A scanner types wherever the keyboard is: its text (and the Enter after it) goes to the
// line's scan field, never to a prompt's button.
document.addEventListener('keydown', ev => {
  if (ev.key.length !== 1 || ev.ctrlKey || ev.altKey || ev.metaKey) return;
  const active = document.activeElement;
  if (active && active.classList.contains('scan-input')) return;
  const field = lineScanField();
  if (field) field.focus();
}, true);

// A slot's own barcode (SLOT:A07) names the slot for the next scan of the line's field, as
// the field beside the slot does: a hint for a board that cannot tell who it is.
const SLOT_BARCODE = 'SLOT:';
let namedSlot = '';

document.getElementById('line-scan').addEventListener('submit', ev => {
  ev.preventDefault();
  const field = document.getElementById('scan-field');
  const text = field.value;
  field.value = '';
  const trimmed = text.trim();
  if (trimmed === '') return;
  if (trimmed.startsWith(SLOT_BARCODE)) {
    const id = trimmed.slice(SLOT_BARCODE.length);
    if (slots.has(id)) {
      namedSlot = id;
    } else {
      namedSlot = '';
      showScanAnswer({ ok: false }, trimmed, { error: 'no such slot' });
    }
    renderLineScan();
    return;
  }
  const hint = namedSlot;
  namedSlot = '';
  renderLineScan();
  sendScan(text, hint);
});

// ---- Updates from the station ----

function updateSlot(doc, whole = false) {
  clockOffset = doc.now_ms - Date.now();
  let s = slots.get(doc.slot);
  if (!s) {
    s = { doc, parts: createTile(doc.slot) };
    slots.set(doc.slot, s);
  }
  s.doc = doc;
  renderTile(s);
  if (whole) return;  // the whole line: what follows is done once for every slot
  renderWaiting();
  renderLineScan();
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
    renderWaiting();
    renderLineScan();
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

// The banner while check-outs the MES refused for good wait for `records resend`.
function renderMes(m) {
  const n = (m && m.rejected) || 0;
  document.getElementById('mes-refused').hidden = n <= 0;
  document.getElementById('mes-refused-count').textContent = String(n);
  scheduleLayout();
}

// The banner across the page while the station cannot store its records, naming the cause.
function renderRecords(r) {
  const banner = document.getElementById('records-fault');
  banner.hidden = !r.fault;
  document.getElementById('records-why').textContent = r.fault || '';
  scheduleLayout();  // the tiles make room for the banner
}

function showLine(line) {
  document.getElementById('station').textContent = line.station;
  const seen = new Set(line.slots.map(d => d.slot));
  for (const [id, s] of slots) {
    if (!seen.has(id)) { s.parts.tile.remove(); slots.delete(id); }
  }
  for (const d of line.slots) updateSlot(d, true);
  renderWaiting();
  renderLineScan();
  placeFocus();
  renderSummary(line.summary);
  scheduleLayout();
  renderRecords({ fault: line.records_fault });
  renderMes(line.mes);
  renderGuardBanners(line.guard_banners);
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
  events.addEventListener('mes', take(renderMes));
  events.addEventListener('guard', take(renderGuardBanners));
}

// The running test's elapsed time, counted here between the station's updates.
setInterval(() => {
  for (const e of document.querySelectorAll('.elapsed[data-start]')) {
    const text = t('seconds', elapsedSeconds(Number(e.dataset.start)));
    if (e.textContent !== text) e.textContent = text;
  }
}, 500);

document.getElementById('lang').addEventListener('click', () => {
  lang = lang === 'zh' ? 'en' : 'zh';
  localStorage.setItem('k5-panel-lang', lang);
  applyLanguage();
});

applyLanguage();
layout();
connect();
