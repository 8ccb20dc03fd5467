// The style and the script of the run's page (report/RunHtml.h), kept apart
// from the code that fills in its figures. The script reads the JSON in
// #run-data and draws every section from it; it asks for nothing outside the
// page.
#pragma once

namespace txq7sim {

// Two string constants make the run's page: a style sheet, and a script that runs as soon as it is
// loaded, so the elements it looks up by id must already stand before it. The script parses the
// run once and then works from two shared values, the visible span in microseconds and the plot's
// width in pixels. Each redraw empties the timeline and builds it anew from those, while the
// legend and the latency charts are drawn once. The style's selectors and the ids and class names
// in the script must change together.
inline constexpr const char* kRunHtmlStyle = R"STYLE(
body { font: 13px/1.4 sans-serif; margin: 16px; color: #222; background: #fff; }
h1 { font-size: 18px; margin: 0 0 4px; }
h2 { font-size: 15px; margin: 18px 0 6px; }
#summary { margin: 0 0 10px; font-family: monospace; }
#controls { margin: 6px 0; }
#controls button { margin-right: 6px; }
.hint { color: #777; margin-left: 10px; }
#legend span.key { display: inline-block; margin-right: 14px; }
#legend i { display: inline-block; width: 10px; height: 10px; margin-right: 4px; vertical-align: -1px; }
#plot { width: 100%; overflow-x: hidden; }
svg text { font: 11px sans-serif; fill: #333; }
svg .section { font-weight: bold; }
svg .grid { stroke: #e4e4e4; }
svg .lane-bg { fill: #f7f7f7; }
svg .selection { fill: #3b82f6; fill-opacity: 0.15; stroke: #3b82f6; }
#latency .port { display: inline-block; vertical-align: top; margin: 0 18px 12px 0; }
#latency .stats { font-family: monospace; white-space: pre; }
)STYLE";

// Control goes round through the address: show() only writes the hash, and the hashchange handler
// reads it back with showHash() and calls render(). At the start showHash() must come before
// render(), which needs the span, and render() sets layout.W, which the mouse handlers divide by.
// A hash that does not match, or whose end is not after its start, gives the whole run, at least 1
// microsecond long, so that xOf() has no zero span to divide by. Text from the JSON goes in as
// text content, so markup in a name is shown, not parsed.
inline constexpr const char* kRunHtmlScript = R"SCRIPT(
(function () {
  'use strict';
  var run = JSON.parse(document.getElementById('run-data').textContent);
  var svg = document.getElementById('timeline');
  var SVGNS = svg.namespaceURI;
  var LABEL_W = 190, RIGHT_W = 50, AXIS_H = 22, LANE_H = 16, FILL_H = 48, HEAD_H = 22;
  var view = { t0: 0, t1: Math.max(1, run.endUs) };
  var layout = { W: 0 };

  function el(name, attrs, parent) {
    var e = document.createElementNS(SVGNS, name);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (parent) { parent.appendChild(e); }
    return e;
  }
  function titled(e, text) {
    var t = document.createElementNS(SVGNS, 'title');
    t.textContent = text;
    e.appendChild(t);
    return e;
  }
  function label(parent, x, y, text, cls) {
    var t = el('text', { x: x, y: y, 'class': cls || '' }, parent);
    t.textContent = text;
    return t;
  }
  function fmtUs(us) {
    var a = Math.abs(us);
    if (a >= 1e6) { return (us / 1e6).toFixed(3) + ' s'; }
    if (a >= 1e3) { return (us / 1e3).toFixed(2) + ' ms'; }
    return Math.round(us) + ' \u00b5s';
  }
  function niceStep(raw) {
    if (!(raw > 0)) { return 1; }
    var p = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / p;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * p;
  }
  function plotWidth() {
    var w = svg.parentNode.clientWidth || 1000;
    return Math.max(400, Math.floor(w) - LABEL_W - RIGHT_W);
  }
  function xOf(t) { return LABEL_W + (t - view.t0) * layout.W / (view.t1 - view.t0); }

  // One part of a lane: its marks in the visible span, one per pixel column
  // where there are more marks than columns, each with the count it stands for.
  function drawPart(g, part, y, h) {
    var m = part.m, W = layout.W, t0 = view.t0, t1 = view.t1, sx = W / (t1 - t0);
    var visible = [];
    for (var i = 0; i + 2 < m.length; i += 3) {
      if (m[i] + m[i + 1] >= t0 && m[i] <= t1) { visible.push(i); }
    }
    var cls = 'mark ' + part.cls;
    if (visible.length <= W) {
      visible.forEach(function (i) {
        var a = Math.max(m[i], t0), b = Math.min(m[i] + m[i + 1], t1);
        var r = el('rect', { 'class': cls, 'data-count': m[i + 2], x: (LABEL_W + (a - t0) * sx).toFixed(1), y: y,
                             width: Math.max(1, (b - a) * sx).toFixed(1), height: h, fill: part.color }, g);
        titled(r, part.unit + ': ' + m[i + 2] + ' at ' + fmtUs(m[i]) +
               (m[i + 1] > 0 ? ', for ' + fmtUs(m[i + 1]) : ''));
      });
      return;
    }
    var counts = [], first = [], last = [], most = 0;
    visible.forEach(function (i) {
      var x = Math.min(W - 1, Math.max(0, Math.floor((m[i] - t0) * sx)));
      if (!counts[x]) { counts[x] = 0; first[x] = m[i]; last[x] = m[i]; }
      counts[x] += m[i + 2];
      first[x] = Math.min(first[x], m[i]);
      last[x] = Math.max(last[x], m[i] + m[i + 1]);
      most = Math.max(most, counts[x]);
    });
    for (var x = 0; x < W; ++x) {
      if (!counts[x]) { continue; }
      var r = el('rect', { 'class': cls, 'data-count': counts[x], x: LABEL_W + x, y: y, width: 1, height: h,
                           fill: part.color, 'fill-opacity': (0.35 + 0.65 * counts[x] / most).toFixed(2) }, g);
      titled(r, part.unit + ': ' + counts[x] + ' from ' + fmtUs(first[x]) + ' to ' + fmtUs(last[x]));
    }
  }

  function drawLane(g, lane, y) {
    var h = Math.max(LANE_H, 6 * lane.parts.length);
    el('rect', { 'class': 'lane-bg', x: LABEL_W, y: y, width: layout.W, height: h }, g);
    label(g, 4, y + h / 2 + 4, lane.label);
    var ph = h / lane.parts.length;
    lane.parts.forEach(function (part, n) { drawPart(g, part, y + n * ph, ph); });
    return h + 3;
  }

  // A port's output queue: the highest fill in each pixel column, held
  // between samples.
  function drawFill(g, fill, y) {
    var s = fill.s, W = layout.W, t0 = view.t0, t1 = view.t1, sx = W / (t1 - t0), top = run.queueBytes || 1;
    el('rect', { 'class': 'lane-bg', x: LABEL_W, y: y, width: W, height: FILL_H }, g);
    label(g, 4, y + 14, fill.label);
    label(g, 4, y + FILL_H - 3, 'top ' + top + ' bytes');
    function yOf(v) { return (y + FILL_H - v * FILL_H / top).toFixed(1); }
    var value = 0, i = 0, peak = 0, samples = 0;
    for (; i + 1 < s.length && s[i] < t0; i += 2) { value = s[i + 1]; }
    var d = 'M' + LABEL_W + ',' + yOf(value), shown = value, x = 0;
    function column(t) { return Math.min(W - 1, Math.floor((t - t0) * sx)); }
    while (i + 1 < s.length && s[i] <= t1) {
      x = column(s[i]);
      var high = value;
      while (i + 1 < s.length && s[i] <= t1 && column(s[i]) <= x) {
        value = s[i + 1];
        high = Math.max(high, value);
        samples += 1;
        i += 2;
      }
      peak = Math.max(peak, high);
      if (high !== shown) { d += ' H' + (LABEL_W + x) + ' V' + yOf(high); shown = high; }
      if (value !== shown) { d += ' H' + (LABEL_W + x + 1) + ' V' + yOf(value); shown = value; }
    }
    d += ' H' + (LABEL_W + W);
    var line = el('path', { 'class': 'fill-line', 'data-samples': samples, d: d, fill: 'none',
                            stroke: fill.color, 'stroke-width': 1.5 }, g);
    titled(line, fill.label + ': highest ' + peak + ' of ' + top + ' bytes in view (' + samples + ' samples)');
    return FILL_H + 3;
  }

  function drawAxis(g, y, height) {
    var span = view.t1 - view.t0, step = niceStep(span / 8);
    for (var t = Math.ceil(view.t0 / step) * step; t <= view.t1; t += step) {
      var x = xOf(t).toFixed(1);
      el('line', { 'class': 'grid', x1: x, y1: y, x2: x, y2: height }, g);
      label(g, x, y + 12, fmtUs(t));
    }
  }

  function render() {
    layout.W = plotWidth();
    while (svg.firstChild) { svg.removeChild(svg.firstChild); }
    var g = el('g', {}, svg), y = AXIS_H;
    run.sections.forEach(function (section) {
      label(g, 4, y + 15, section.name, 'section');
      y += HEAD_H;
      if (section.empty) { label(g, LABEL_W, y + 12, section.empty); y += LANE_H + 3; }
      (section.lanes || []).forEach(function (lane) { y += drawLane(g, lane, y); });
      (section.fills || []).forEach(function (fill) { y += drawFill(g, fill, y); });
    });
    var axis = el('g', {}, svg);
    svg.insertBefore(axis, g);
    drawAxis(axis, 4, y);
    svg.setAttribute('width', LABEL_W + layout.W + RIGHT_W);
    svg.setAttribute('height', y + 4);
    document.getElementById('range').textContent = 'showing ' + fmtUs(view.t0) + ' to ' + fmtUs(view.t1);
  }

  function legend() {
    var box = document.getElementById('legend');
    run.legend.forEach(function (key) {
      var span = document.createElement('span');
      span.className = 'key';
      var swatch = document.createElement('i');
      swatch.style.background = key.color;
      span.appendChild(swatch);
      span.appendChild(document.createTextNode(key.name));
      box.appendChild(span);
    });
  }

  // The span shown is in the address, #from=S&to=S in seconds, so a view can
  // be passed on and the browser's back button undoes a zoom.
  function showHash() {
    var wanted = /from=([0-9.]+)&to=([0-9.]+)/.exec(window.location.hash);
    var a = wanted ? parseFloat(wanted[1]) * 1e6 : 0, b = wanted ? parseFloat(wanted[2]) * 1e6 : 0;
    if (b > a) { view.t0 = a; view.t1 = b; } else { view.t0 = 0; view.t1 = Math.max(1, run.endUs); }
  }
  function show(a, b) {
    window.location.hash = 'from=' + (a / 1e6).toFixed(6) + '&to=' + (b / 1e6).toFixed(6);
  }

  // Drag across the timeline to show that span; the buttons go back.
  function zooming() {
    var from = null, band = null;
    function timeAt(event) {
      var box = svg.getBoundingClientRect(), x = event.clientX - box.left - LABEL_W;
      return view.t0 + Math.max(0, Math.min(layout.W, x)) * (view.t1 - view.t0) / layout.W;
    }
    svg.addEventListener('mousedown', function (event) {
      from = timeAt(event);
      band = el('rect', { 'class': 'selection', x: xOf(from), y: 0, width: 0, height: svg.getAttribute('height') }, svg);
      event.preventDefault();
    });
    svg.addEventListener('mousemove', function (event) {
      if (from === null) { return; }
      var to = timeAt(event);
      band.setAttribute('x', xOf(Math.min(from, to)));
      band.setAttribute('width', Math.abs(xOf(to) - xOf(from)));
    });
    window.addEventListener('mouseup', function (event) {
      if (from === null) { return; }
      var to = timeAt(event), a = Math.min(from, to), b = Math.max(from, to);
      from = null;
      if (b - a > 0 && (b - a) * layout.W / (view.t1 - view.t0) >= 3) { show(a, b); } else { render(); }
    });
    document.getElementById('whole').addEventListener('click', function () {
      show(0, Math.max(1, run.endUs));
    });
    document.getElementById('out').addEventListener('click', function () {
      var mid = (view.t0 + view.t1) / 2, half = view.t1 - view.t0;
      show(Math.max(0, mid - half), Math.min(Math.max(1, run.endUs), mid + half));
    });
    window.addEventListener('hashchange', function () { showHash(); render(); });
    window.addEventListener('resize', render);
  }

  function stats(values) {
    if (values.length === 0) { return 'none'; }
    var sorted = values.slice().sort(function (a, b) { return a - b; });
    function rank(p) { return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]; }
    return values.length + ', median ' + rank(0.5).toFixed(3) + ' ms, p99 ' + rank(0.99).toFixed(3) +
           ' ms, max ' + sorted[sorted.length - 1].toFixed(3) + ' ms';
  }

  // A port's two latencies in one chart: bins of a round width, the two
  // side by side in each.
  function histogram(box, entry) {
    var series = [{ name: 'due to wire', cls: 'wire', color: '#1f77b4', v: entry.wire },
                  { name: 'due to capture', cls: 'capture', color: '#ff7f0e', v: entry.capture }];
    var lo = 0, hi = 0;
    entry.wire.concat(entry.capture).forEach(function (v) { lo = Math.min(lo, v); hi = Math.max(hi, v); });
    var step = niceStep((hi - lo) / 24 || 1), first = Math.floor(lo / step);
    var bins = Math.floor(hi / step) - first + 1;
    var W = 380, H = 150, bottom = H - 20, bw = (W - 40) / bins;
    var chart = el('svg', { width: W, height: H, 'class': 'histogram', 'data-port': entry.port }, null);
    box.appendChild(chart);
    var most = 1, counts = series.map(function (s) {
      var c = new Array(bins).fill(0);
      s.v.forEach(function (v) { c[Math.floor(v / step) - first] += 1; });
      c.forEach(function (n) { most = Math.max(most, n); });
      return c;
    });
    series.forEach(function (s, k) {
      counts[k].forEach(function (n, b) {
        if (n === 0) { return; }
        var h = n * (bottom - 10) / most, from = (first + b) * step;
        var r = el('rect', { 'class': 'latency-bar ' + s.cls, 'data-count': n, x: (30 + b * bw + k * bw / 2).toFixed(1),
                             y: (bottom - h).toFixed(1), width: Math.max(1, bw / 2 - 1).toFixed(1),
                             height: h.toFixed(1), fill: s.color }, chart);
        titled(r, s.name + ': ' + n + ' events in ' + from.toFixed(3) + ' to ' + (from + step).toFixed(3) + ' ms');
      });
    });
    el('line', { 'class': 'grid', x1: 30, y1: bottom, x2: W - 10, y2: bottom }, chart);
    label(chart, 30, H - 5, (first * step).toFixed(3) + ' ms');
    label(chart, W - 80, H - 5, ((first + bins) * step).toFixed(3) + ' ms');
    label(chart, 30, 12, 'port ' + entry.port + ': most ' + most + ' in a bin of ' + step + ' ms');
    // Each line starts with its bars' colour, the chart's legend.
    var text = document.createElement('div');
    text.className = 'stats';
    series.forEach(function (s) {
      var line = document.createElement('div');
      var swatch = document.createElement('span');
      swatch.style.color = s.color;
      swatch.textContent = '\u25a0 ';
      line.appendChild(swatch);
      line.appendChild(document.createTextNode(s.name + ': ' + stats(s.v)));
      text.appendChild(line);
    });
    box.appendChild(text);
  }

  function latency() {
    var box = document.getElementById('latency');
    var shown = run.latency.filter(function (e) { return e.wire.length + e.capture.length > 0; });
    if (shown.length === 0) {
      var none = document.createElement('p');
      none.id = 'no-latency';
      none.textContent = 'no latency figures';
      box.appendChild(none);
      return;
    }
    shown.forEach(function (entry) {
      var port = document.createElement('div');
      port.className = 'port';
      box.appendChild(port);
      histogram(port, entry);
    });
  }

  legend();
  showHash();
  render();
  zooming();
  latency();
}());
)SCRIPT";

} // namespace txq7sim
