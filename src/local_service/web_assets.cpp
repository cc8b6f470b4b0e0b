/*
 * Serves the web dashboard as three fixed text blobs: an HTML page, its script, and its style
 * sheet. Each is a raw string literal returned as a view into static storage, so the views stay
 * valid for the life of the program. The page holds only layout and empty tables. The script fills
 * them from /api/top, /api/series, /api/samples and /api/agent, reloading every five seconds. The
 * class names the script sets (selected, num, mono, sql, state-<status>) are what the style sheet
 * targets, so renaming one side means renaming the other.
 */
#include "local_service/web_assets.h"

namespace ks::local_service {
namespace {

// The page holds no data: the script fills it from the JSON endpoints. Chart.js is
// loaded from the service itself (Debian's copy); when it is missing the page says so.
constexpr std::string_view kIndexHtml = R"KSHTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ks-local-service: top queries</title>
<link rel="stylesheet" href="/style.css">
<script src="/js/chart.min.js" defer></script>
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>Top queries</h1>
  <div id="agent-line" class="muted">agent: no check-in yet</div>
</header>
<section id="controls">
  <label>Window
    <select id="window">
      <option value="300" selected>5 minutes</option>
      <option value="900">15 minutes</option>
      <option value="3600">1 hour</option>
      <option value="21600">6 hours</option>
      <option value="86400">24 hours</option>
    </select>
  </label>
  <label>Sort by
    <select id="sort">
      <option value="time" selected>total time</option>
      <option value="calls">calls</option>
      <option value="mean">mean latency</option>
      <option value="p99">p99 latency</option>
      <option value="errors">errors</option>
      <option value="rows">rows</option>
    </select>
  </label>
  <span id="status" class="muted">loading…</span>
</section>
<section>
  <table id="top">
    <thead><tr>
      <th class="num">#</th><th>digest</th><th class="num">calls/s</th><th class="num">mean</th>
      <th class="num">p99</th><th class="num">errors</th><th class="num">rows</th>
      <th class="num">time %</th><th>text</th>
    </tr></thead>
    <tbody id="top-body"></tbody>
  </table>
  <p id="top-empty" class="muted" hidden>No queries in this window yet.</p>
</section>
<section id="detail" hidden>
  <h2>Digest <code id="detail-id"></code></h2>
  <p id="detail-text" class="sql"></p>
  <div id="chart-box"><canvas id="chart" width="1200" height="320"></canvas></div>
  <p id="chart-missing" class="muted" hidden>Chart unavailable: Chart.js (Debian package libjs-chart.js) is not installed where the service looks for it.</p>
</section>
<section>
  <h2 id="samples-title">Recent samples</h2>
  <table id="samples">
    <thead><tr>
      <th>time</th><th>digest</th><th>database</th><th>user</th><th>origin</th>
      <th class="num">latency</th><th>text</th>
    </tr></thead>
    <tbody id="samples-body"></tbody>
  </table>
  <p id="samples-empty" class="muted" hidden>No samples yet.</p>
</section>
<section id="agent">
  <h2>Agent</h2>
  <div class="cols">
    <div>
      <h3>Check-in</h3>
      <dl id="checkin"></dl>
      <table id="tasks"><thead><tr><th>task</th><th>status</th><th>event</th></tr></thead><tbody></tbody></table>
    </div>
    <div>
      <h3>Features</h3>
      <table id="features"><thead><tr><th>feature</th><th>state</th><th>since</th></tr></thead><tbody></tbody></table>
      <h3>Recent events</h3>
      <table id="events"><thead><tr><th>time</th><th>type</th><th>level</th><th>message</th></tr></thead><tbody></tbody></table>
    </div>
  </div>
</section>
<footer class="muted">Prometheus exposition at <a href="/metrics">/metrics</a>.</footer>
</body>
</html>
)KSHTML";

// Every value from the service goes into the page through textContent (el() and
// cell() below): digest and sample texts are whatever the monitored server's clients
// sent.
constexpr std::string_view kAppJs = R"KSJS('use strict';
(function () {
  const REFRESH_MS = 5000;
  let selected = null;   // digest id (16 hex) shown in the chart
  let chart = null;

  function $(id) { return document.getElementById(id); }
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function cell(tr, text, cls) { tr.appendChild(el('td', text, cls)); }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  function fmtLatency(us) {
    if (us === null || us === undefined || !isFinite(us) || us < 0) return '-';
    if (us < 999.5) return us.toFixed(0) + 'us';
    const ms = us / 1000;
    if (ms < 9.995) return ms.toFixed(2) + 'ms';
    if (ms < 99.95) return ms.toFixed(1) + 'ms';
    if (ms < 999.5) return ms.toFixed(0) + 'ms';
    const s = ms / 1000;
    if (s < 9.995) return s.toFixed(2) + 's';
    return s.toFixed(1) + 's';
  }
  function fmtCount(n) {
    if (n === null || n === undefined || !isFinite(n)) return '-';
    if (Math.abs(n) < 999.5) return Number.isInteger(n) ? String(n) : n.toFixed(1);
    const units = [[1e3, 'k'], [1e6, 'M'], [1e9, 'G'], [1e12, 'T']];
    let u = units[0];
    for (const x of units) if (Math.abs(n) / x[0] >= 1) u = x;
    const v = n / u[0];
    return (Math.abs(v) < 9.995 ? v.toFixed(2) : Math.abs(v) < 99.95 ? v.toFixed(1) : v.toFixed(0)) + u[1];
  }
  function fmtTime(ts) {
    if (!ts) return '-';
    return new Date(ts * 1000).toLocaleString();
  }
  function fmtClock(ts) { return new Date(ts * 1000).toLocaleTimeString(); }

  async function getJson(url) {
    const r = await fetch(url, {headers: {'Accept': 'application/json'}});
    if (!r.ok) throw new Error(url + ': HTTP ' + r.status);
    return r.json();
  }

  async function loadTop() {
    const win = $('window').value, sort = $('sort').value;
    const data = await getJson('/api/top?window=' + encodeURIComponent(win) + '&sort=' + encodeURIComponent(sort) + '&limit=50');
    const body = $('top-body');
    clear(body);
    data.rows.forEach(function (r, i) {
      const tr = el('tr');
      tr.dataset.digest = r.id;
      if (r.id === selected) tr.className = 'selected';
      cell(tr, i + 1, 'num');
      cell(tr, r.id, 'mono');
      cell(tr, isFinite(r.calls_per_sec) && r.calls_per_sec !== null ? r.calls_per_sec.toFixed(1) : '-', 'num');
      cell(tr, fmtLatency(r.mean_us), 'num');
      cell(tr, fmtLatency(r.p99_us), 'num');
      cell(tr, fmtCount(r.errors), 'num');
      cell(tr, fmtCount(r.rows), 'num');
      cell(tr, isFinite(r.share) && r.share !== null ? (r.share * 100).toFixed(1) : '-', 'num');
      cell(tr, r.text === '' ? '(text not known yet)' : r.text, 'sql');
      tr.addEventListener('click', function () { select(r.id, r.text); });
      if (r.id === selected && $('detail-text').textContent === '') {
        $('detail-text').textContent = r.text === '' ? '(text not known yet)' : r.text;
      }
      body.appendChild(tr);
    });
    $('top-empty').hidden = data.rows.length > 0;
    $('status').textContent = data.rows.length + ' digests, updated ' + fmtClock(data.now);
  }

  async function loadSeries() {
    if (selected === null) return;
    const win = $('window').value;
    const data = await getJson('/api/series?digest=' + selected + '&window=' + encodeURIComponent(win));
    const step = data.step > 0 ? data.step : 60;
    const labels = [], rate = [], mean = [], p99 = [];
    for (const p of data.points) {
      labels.push(fmtClock(p.ts));
      rate.push(p.calls / step);
      mean.push(p.calls > 0 ? p.total_time_us / p.calls / 1000 : null);
      p99.push(p.max_p99_us / 1000);
    }
    if (typeof window.Chart === 'undefined') {
      $('chart-box').hidden = true;
      $('chart-missing').hidden = false;
      return;
    }
    const sets = [
      {label: 'calls/s', data: rate, yAxisID: 'rate', borderColor: '#1f77b4', backgroundColor: '#1f77b4'},
      {label: 'mean latency (ms)', data: mean, yAxisID: 'lat', borderColor: '#2ca02c', backgroundColor: '#2ca02c'},
      {label: 'p99 latency (ms)', data: p99, yAxisID: 'lat', borderColor: '#d62728', backgroundColor: '#d62728'},
    ];
    if (chart === null) {
      chart = new window.Chart($('chart'), {
        type: 'line',
        data: {labels: labels, datasets: sets},
        options: {
          animation: false, responsive: true, maintainAspectRatio: false,
          interaction: {mode: 'index', intersect: false},
          elements: {point: {radius: 2}},
          scales: {
            rate: {type: 'linear', position: 'left', beginAtZero: true, title: {display: true, text: 'calls/s'}},
            lat: {type: 'linear', position: 'right', beginAtZero: true, title: {display: true, text: 'ms'},
                  grid: {drawOnChartArea: false}},
          },
        },
      });
    } else {
      chart.data.labels = labels;
      chart.data.datasets.forEach(function (d, i) { d.data = sets[i].data; });
      chart.update();
    }
  }

  async function loadSamples() {
    let url = '/api/samples?limit=50';
    if (selected !== null) url += '&digest=' + selected;
    const data = await getJson(url);
    const body = $('samples-body');
    clear(body);
    for (const s of data.samples) {
      const tr = el('tr');
      cell(tr, fmtTime(s.ts));
      cell(tr, s.digest, 'mono');
      cell(tr, s.db);
      cell(tr, s.user);
      cell(tr, s.origin);
      cell(tr, fmtLatency(s.latency_us), 'num');
      let text = s.text;
      if (text === '' && s.text_empty_reason) text = '(' + s.text_empty_reason + ')';
      if (s.truncated) text += ' …';
      cell(tr, text, 'sql');
      body.appendChild(tr);
    }
    $('samples-empty').hidden = data.samples.length > 0;
    $('samples-title').textContent = selected === null ? 'Recent samples' : 'Recent samples of ' + selected;
  }

  async function loadAgent() {
    const data = await getJson('/api/agent');
    const dl = $('checkin');
    clear(dl);
    const tasks = $('tasks').tBodies[0];
    clear(tasks);
    const c = data.checkin;
    if (c) {
      const b = (c.body && typeof c.body === 'object') ? c.body : {};
      const pairs = [['agent', c.agent], ['host', c.host], ['received', fmtTime(c.received)],
                     ['version', b.version], ['pid', b.pid], ['started', b.started]];
      for (const [k, v] of pairs) {
        if (v === undefined || v === null || v === '') continue;
        dl.appendChild(el('dt', k));
        dl.appendChild(el('dd', v));
      }
      for (const t of (Array.isArray(b.tasks) ? b.tasks : [])) {
        const tr = el('tr');
        cell(tr, t.name);
        cell(tr, t.status, 'state state-' + String(t.status).toLowerCase());
        cell(tr, t.event);
        tasks.appendChild(tr);
      }
      $('agent-line').textContent = 'agent ' + c.agent + ' checked in ' + fmtTime(c.received);
    } else {
      $('agent-line').textContent = 'agent: no check-in yet';
    }
    const fb = $('features').tBodies[0];
    clear(fb);
    for (const f of data.features) {
      const tr = el('tr');
      cell(tr, f.name);
      cell(tr, f.state, 'state');
      cell(tr, fmtTime(f.received));
      fb.appendChild(tr);
    }
    const eb = $('events').tBodies[0];
    clear(eb);
    for (const e of data.events) {
      const tr = el('tr');
      cell(tr, fmtTime(e.received));
      cell(tr, e.type);
      cell(tr, e.level);
      cell(tr, e.message);
      eb.appendChild(tr);
    }
  }

  function select(id, text) {
    selected = id;
    $('detail').hidden = false;
    $('detail-id').textContent = id;
    $('detail-text').textContent = text === '' ? '(text not known yet)' : text;
    for (const tr of $('top-body').rows) tr.className = tr.dataset.digest === id ? 'selected' : '';
    refreshDetail();
  }

  function report(err) { $('status').textContent = 'error: ' + err.message; }
  function refreshDetail() { loadSeries().catch(report); loadSamples().catch(report); }
  function refresh() {
    loadTop().catch(report);
    refreshDetail();
    loadAgent().catch(report);
  }

  $('window').addEventListener('change', refresh);
  $('sort').addEventListener('change', function () { loadTop().catch(report); });
  // A link to the page can open one digest's chart: /#digest=<16 hex>.
  const m = /^#digest=([0-9a-f]{16})$/.exec(window.location.hash);
  if (m) {
    selected = m[1];
    $('detail').hidden = false;
    $('detail-id').textContent = selected;
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
})();
)KSJS";

// td.num right-aligns values with tabular digits so the numeric columns line up. .sql keeps a
// statement's whitespace but breaks long tokens anywhere, so one long statement cannot widen the
// table. #chart-box fixes the chart height at 320px because the chart is built with
// maintainAspectRatio off and takes its container's size. The state colours match lower-cased task
// status strings, which the script turns into class names; any other status gets no colour.
constexpr std::string_view kStyleCss =
    R"KSCSS(body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; background: #fff; }
h1 { font-size: 1.5em; margin: 0.2em 0; }
h2 { font-size: 1.2em; margin: 1.2em 0 0.4em; }
h3 { font-size: 1em; margin: 0.8em 0 0.3em; }
header { display: flex; align-items: baseline; gap: 2em; }
#controls { display: flex; gap: 1.5em; align-items: center; margin: 0.6em 0; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 3px 8px; border-bottom: 1px solid #e3e3e3; text-align: left; vertical-align: top; }
th { background: #f4f4f4; font-weight: 600; white-space: nowrap; }
td.num, th.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.mono, code { font-family: ui-monospace, monospace; white-space: nowrap; }
.sql { font-family: ui-monospace, monospace; white-space: pre-wrap; word-break: break-all; }
#top tbody tr { cursor: pointer; }
#top tbody tr:hover { background: #f0f6ff; }
tr.selected { background: #dde9ff; }
.muted { color: #777; }
#chart-box { position: relative; height: 320px; }
.cols { display: flex; gap: 3em; }
.cols > div { flex: 1; }
dl { display: grid; grid-template-columns: max-content auto; gap: 2px 1em; }
dt { color: #777; }
dd { margin: 0; }
.state-ok, .state-started { color: #2a7a2a; }
.state-warn { color: #a66f00; }
.state-error, .state-exited { color: #b00020; }
footer { margin-top: 2em; }
)KSCSS";

}  // namespace

// The script looks up the page's element ids by name, so every id it uses (window, sort, status,
// top-body, detail, chart, samples-body, checkin, tasks, features, events) must stay in this
// markup. The window options are in seconds, and the sort options use the same names ParseTopSort
// accepts. Both script tags are deferred, so they run in document order after parsing.
std::string_view IndexHtml() { return kIndexHtml; }
// The script keeps one piece of state, the selected digest id, set by clicking a top row or by a
// /#digest=<16 hex> link. Four loaders each clear their table body and rebuild it: top rows (50,
// for the chosen window and sort), the selected digest's series, recent samples, and the agent
// panel. Errors show in the status line. In the series, mean latency is total_time_us / calls in
// ms (50000 us over 20 calls gives 2.5) and null for empty buckets.
std::string_view AppJs() { return kAppJs; }
// Like the other two accessors, this returns a view of a static constant and allocates nothing.
std::string_view StyleCss() { return kStyleCss; }

}  // namespace ks::local_service
