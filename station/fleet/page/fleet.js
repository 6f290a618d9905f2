'use strict';
// The fleet view: every station grouped by line, or one station's own page (/station?name=…).
// Everything comes from the server's event stream; nothing is sent back.

const TEXTS = {
  zh: {
    title: '工厂总览', offline: '连接中断', online: '已连接', other_language: 'English',
    testing: '测试中', waiting: '等待操作员', held: '夹具暂停', idle: '空闲', silent: '无响应', closed: '已关闭',
    stations: '工站', line: '产线', no_line: '未分配产线', boards_hour: '每小时板数',
    fpy: '直通率', hour: '近1小时', shift: '本班', day: '今日', backlog: '待上传',
    suspicions: '夹具疑点', top: '失败最多', heard: '秒前', never: '从未上报', version: '版本',
    plans: '测试方案', slots: '工位', slots_yield: '各工位良率', durations: '各测试耗时',
    last_failures: '最近失败', causes: '今日失败原因', failure_rate: '失败率', share: '占板时间', runs: '运行次数', slot: '工位', boards: '板数', final_yield: '最终良率',
    test: '测试', attempts: '次数', median: '中位数', p95: '95%分位', time: '时间', board: '板',
    reason: '原因', account: '板的说明', last_error: '最近错误', none: '无', error: '错误',
    slot_counts: '测试{t} 等待{w} 暂停{h} 空闲{i}', age: '最早 {s} 秒',
  },
  en: {
    title: 'Factory', offline: 'offline', online: 'online', other_language: '中文',
    testing: 'testing', waiting: 'waiting', held: 'held', idle: 'idle', silent: 'silent', closed: 'closed',
    stations: 'stations', line: 'Line', no_line: 'no line', boards_hour: 'boards/h',
    fpy: 'FPY', hour: 'hour', shift: 'shift', day: 'day', backlog: 'backlog',
    suspicions: 'suspicions', top: 'top failure', heard: 's ago', never: 'never reported',
    version: 'version', plans: 'plans', slots: 'slots', slots_yield: 'Yield per slot',
    durations: 'Test durations', last_failures: 'Last failures',
    causes: "Today's failures by cause", failure_rate: 'failure rate', share: "share of a board's time",
    runs: 'runs', slot: 'slot', boards: 'boards',
    final_yield: 'final yield', test: 'test', attempts: 'attempts', median: 'median', p95: 'p95',
    time: 'time', board: 'board', reason: 'reason', account: "the board's account",
    last_error: 'last error', none: 'none', error: 'error',
    slot_counts: 'test {t} · wait {w} · held {h} · idle {i}', age: 'oldest {s} s',
  },
};

let lang = localStorage.getItem('k5-fleet-lang') === 'en' ? 'en' : 'zh';
const params = new URLSearchParams(location.search);
const stationName = location.pathname === '/station' ? params.get('name') || '' : '';
let lastFleet = null, lastStation = null;

function t(key, vars) {
  let v = TEXTS[lang][key];
  if (v === undefined) v = key;
  for (const [k, x] of Object.entries(vars || {})) v = v.replace('{' + k + '}', x);
  return v;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

function pct(x) {
  if (x === null || x === undefined) return '–';
  return x === 1 ? '100%' : (100 * x).toFixed(1) + '%';
}
function name(x) { return lang === 'zh' ? x.name : (x.name_en || x.name); }
function when(ms) {
  return ms ? new Date(ms).toLocaleString(lang === 'zh' ? 'zh-CN' : 'en-GB', { hour12: false }) : '';
}
function seconds(ms) { return ms === null || ms === undefined ? '–' : (ms / 1000).toFixed(ms < 10000 ? 2 : 1) + ' s'; }

// A failure named in the page's language: the test and its commonest reason.
function failureText(f) {
  if (!f) return '';
  const reason = lang === 'zh' ? f.reason_zh : f.reason_en;
  return name(f) + (reason && f.code !== null ? ' · ' + reason : '') + ' ×' + f.boards;
}

function suspicionText(s) {
  return (s.slot ? s.slot + ': ' : '') + name(s) + ' ' + s.failures + '/' + s.boards;
}

function applyTexts() {
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  for (const e of document.querySelectorAll('[data-t]')) e.textContent = t(e.dataset.t);
  document.getElementById('lang').textContent = t('other_language');
  document.title = stationName ? stationName + ' · ' + t('title') : t('title');
  document.getElementById('subject').textContent = stationName;
}

function fpyCell(f) {
  const span = el('span', f.fpy !== null && f.fpy < 0.9 ? 'low' : null, pct(f.fpy));
  span.title = f.first_pass + '/' + f.boards;
  return span;
}

function card(s) {
  const a = el('a', 'card ' + s.state);
  a.href = '/station?name=' + encodeURIComponent(s.name);
  a.dataset.station = s.name;
  a.dataset.state = s.state;
  a.dataset.boardsDay = s.day.boards;
  a.dataset.firstPassDay = s.day.first_pass;
  a.dataset.boardsHour = s.boards_hour;
  const top = el('div', 'top');
  top.append(el('span', 'name', s.name));
  const state = el('span', 'state', t(s.state));
  if (s.state === 'silent' || s.state === 'closed')
    state.textContent += s.heard_s === null ? '' : ' ' + s.heard_s + t('heard');
  top.append(state);
  a.append(top);
  a.append(el('div', 'slots', t('slot_counts', { t: s.slots.testing, w: s.slots.waiting,
                                                 h: s.slots.held, i: s.slots.idle })));
  const boards = el('div', 'row');
  boards.append(el('span', 'k', t('boards_hour')), el('b', 'boards-hour', String(s.boards_hour)));
  a.append(boards);
  // First-pass yield of the last hour and the shift beside the day's: a label row, a value row.
  const fpy = el('div', 'fpy');
  fpy.append(el('span', 'k'));
  for (const w of ['hour', 'shift', 'day']) fpy.append(el('span', 'w', t(w)));
  fpy.append(el('span', 'k', t('fpy')));
  for (const w of ['hour', 'shift', 'day']) {
    const v = fpyCell(s[w]);
    v.classList.add('v', 'fpy-' + w);
    v.title = t(w) + ' ' + v.title;
    fpy.append(v);
  }
  a.append(fpy);
  const backlog = el('div', 'row');
  backlog.append(el('span', 'k', t('backlog')),
                 el('span', 'backlog', s.backlog === null ? '–' :
                    String(s.backlog) + (s.backlog_age_s ? ' (' + t('age', { s: s.backlog_age_s }) + ')' : '')));
  a.append(backlog);
  const fail = el('div', 'fail', s.top ? t('top') + ': ' + failureText(s.top) : '');
  fail.title = fail.textContent;
  a.append(fail);
  const sus = el('div', 'sus', s.suspicions.length ?
    t('suspicions') + ': ' + s.suspicions.map(suspicionText).join(', ') : '');
  sus.title = sus.textContent;
  a.append(sus);
  return a;
}

function lineHead(line) {
  const head = el('div', 'line-head');
  head.dataset.line = line.line;
  head.append(el('div', 'lname', line.line ? t('line') + ' ' + line.line : t('no_line')));
  const count = {};
  let boards = 0;
  for (const s of line.stations) {
    count[s.state] = (count[s.state] || 0) + 1;
    boards += s.boards_hour;
  }
  const row = (k, v) => { const r = el('div', 'row'); r.append(el('span', null, k), el('b', null, v)); return r; };
  head.append(row(t('stations'), String(line.stations.length)));
  head.append(row(t('boards_hour'), String(boards)));
  for (const st of ['testing', 'waiting', 'held', 'silent', 'closed'])
    if (count[st]) head.append(row(t(st), String(count[st])));
  return head;
}

function renderFleet(doc) {
  lastFleet = doc;
  showError(doc.error);
  const main = document.getElementById('fleet');
  const cells = [];
  let stations = 0, boards = 0, silent = 0;
  for (const line of doc.lines) {
    cells.push(lineHead(line));
    for (const s of line.stations) {
      cells.push(card(s));
      ++stations;
      boards += s.boards_hour;
      if (s.state === 'silent') ++silent;
    }
  }
  main.replaceChildren(...cells);
  const totals = document.getElementById('totals');
  const figure = (k, v) => { const f = el('span', 'figure', k); f.append(el('b', null, v)); return f; };
  totals.replaceChildren(figure(t('stations'), String(stations)),
                         figure(t('boards_hour'), String(boards)),
                         figure(t('silent'), String(silent)));
}

function table(id, heads, rows) {
  const tab = document.getElementById(id);
  const head = el('tr');
  for (const h of heads) head.append(el('th', null, t(h)));
  const body = rows.map(cells => {
    const tr = el('tr');
    for (const c of cells) {
      const td = el('td', typeof c === 'number' ? 'num' : null);
      if (c instanceof Node) td.append(c); else td.textContent = c;
      tr.append(td);
    }
    return tr;
  });
  tab.replaceChildren(head, ...body);
}

function renderStation(doc) {
  lastStation = doc;
  showError(doc.error);
  const live = document.getElementById('live');
  live.className = doc.state || '';
  const item = (k, v) => { const i = el('span', 'item'); i.append(el('span', 'k', t(k)), el('b', null, v)); return i; };
  const items = [item('line', doc.line || t('no_line')), el('b', 'state', t(doc.state || 'silent'))];
  if (doc.heard_s !== undefined)
    items.push(el('span', null, doc.heard_s === null ? t('never') : doc.heard_s + t('heard')));
  if (doc.version) items.push(item('version', doc.version));
  if (doc.plans) items.push(item('plans', doc.plans.join(', ')));
  if (doc.slots)
    items.push(item('slots', t('slot_counts', { t: doc.slots.testing, w: doc.slots.waiting,
                                               h: doc.slots.held, i: doc.slots.idle })));
  if (doc.day) items.push(item('fpy', t('shift') + ' ' + pct(doc.shift.fpy) + ' · ' + t('day') + ' ' + pct(doc.day.fpy)));
  items.push(item('backlog', doc.backlog === null || doc.backlog === undefined ? '–' : String(doc.backlog)));
  items.push(item('last_error', doc.last_error || t('none')));
  if (doc.suspicions && doc.suspicions.length)
    items.push(item('suspicions', doc.suspicions.map(suspicionText).join(', ')));
  live.replaceChildren(...items);
  const shift = new Map((doc.slots_shift || []).map(s => [s.slot, s]));
  table('slots', ['slot', 'boards', 'fpy', 'final_yield', 'shift'],
        (doc.slots_day || []).map(s => [s.slot, s.boards, pct(s.fpy), pct(s.final_yield),
                                        shift.has(s.slot) ? pct(shift.get(s.slot).fpy) : '–']));
  table('tests', ['test', 'attempts', 'failure_rate', 'median', 'p95', 'share'],
        (doc.tests || []).map(x => [name(x), x.attempts, pct(x.failure_rate), seconds(x.median_ms),
                                    seconds(x.p95_ms), pct(x.share)]));
  table('causes', ['test', 'reason', 'runs', 'boards'],
        (doc.causes || []).map(c => [c.code === null ? '–' : name(c),
                                     lang === 'zh' ? c.reason_zh : c.reason_en, c.runs, c.boards]));
  table('failures', ['time', 'slot', 'board', 'test', 'reason', 'account'],
        (doc.failures || []).map(f => {
          const account = el('details');
          account.append(el('summary', null, f.detail || ''));
          if (f.account && f.account.length) account.append(el('pre', null, f.account.join('\n')));
          const test = f.test ? (lang === 'zh' ? f.test_name : f.test_name_en) : '';
          const reason = f.test ? (lang === 'zh' ? f.test_reason_zh : f.test_reason_en)
                                : (lang === 'zh' ? f.reason_zh : f.reason_en);
          return [when(f.start_ms), f.slot, f.prod_no || f.mac || '', test, reason, account];
        }));
}

function showError(text) {
  const e = document.getElementById('error');
  e.hidden = !text;
  e.textContent = text ? t('error') + ': ' + text : '';
}

function connect() {
  const events = new EventSource('/events' + (stationName ? '?station=' + encodeURIComponent(stationName) : ''));
  const link = document.getElementById('link');
  events.onopen = () => { link.className = 'link up'; link.dataset.t = 'online'; link.textContent = t('online'); };
  events.onerror = () => { link.className = 'link down'; link.dataset.t = 'offline'; link.textContent = t('offline'); };
  if (!stationName)
    events.addEventListener('fleet', e => renderFleet(JSON.parse(e.data)));
  events.addEventListener('station', e => {
    const doc = JSON.parse(e.data);
    if (doc.name === stationName) renderStation(doc);
  });
}

document.getElementById('lang').addEventListener('click', () => {
  lang = lang === 'zh' ? 'en' : 'zh';
  localStorage.setItem('k5-fleet-lang', lang);
  applyTexts();
  if (lastFleet && !stationName) renderFleet(lastFleet);
  if (lastStation) renderStation(lastStation);
});

document.getElementById('fleet').hidden = !!stationName;
document.getElementById('station').hidden = !stationName;
applyTexts();
connect();
