// The shot preview chart (canvas vch, 640 × 360): height, speed, heading,
// gimbal and focus rows over the shot's time, key-point times and the current
// time. The layout is computed without the DOM; drawChart paints it.

export const CHART_W = 640;
export const CHART_H = 360;

// Adds or subtracts 360 wherever consecutive values jump by more than 180.
function unwrapDeg(values) {
  const out = [];
  let offset = 0;
  values.forEach((v, i) => {
    if (i > 0) {
      const prev = values[i - 1];
      if (v - prev > 180) offset -= 360;
      else if (prev - v > 180) offset += 360;
    }
    out.push(v + offset);
  });
  return out;
}

function chartRange(series) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of series) {
    if (!s) continue;
    for (const v of s) {
      if (!Number.isFinite(v)) continue;
      lo = Math.min(lo, v);
      hi = Math.max(hi, v);
    }
  }
  if (!Number.isFinite(lo)) return [0, 1];
  if (hi - lo < 1) return [lo - 0.5, hi + 0.5];
  return [lo, hi];
}

function numList(xs) {
  return Array.isArray(xs) ? xs.map((v) => Number(v)) : null;
}

// Rows of the chart for a video preview object, sharing the height equally.
function chartLayout(v, W = CHART_W, H = CHART_H, labelH = 16) {
  const rows = [
    { name: 'Height m', color: '#3ea6ff', series: numList(v.h) },
    { name: 'Speed m/s', color: '#6be36b', series: numList(v.speed) },
    { name: 'Heading °', color: '#ffd43b', series: unwrapDeg(numList(v.yaw) || []), ref: v.ctrl_yaw_raw ? unwrapDeg(numList(v.ctrl_yaw_raw)) : null },
    { name: 'Gimbal °', color: '#ff9b4d', series: numList(v.pitch), ref: numList(v.pitch_raw) },
  ];
  const focus = v.focus && Array.isArray(v.focus.d) ? v.focus : null;
  if (focus) {
    const ds = focus.d.map(Number).filter((d) => d > 0);
    const top = Math.max(2, 1.5 * (ds.length ? Math.max(...ds) : 0));
    rows.push({
      name: 'Focus m (band = sharp zone)', focus: true, lo: 0, hi: top,
      label: ds.length ? `${Math.min(...ds).toFixed(0)} … ${Math.max(...ds).toFixed(0)}` : '∞',
    });
  }
  const rowH = H / rows.length;
  rows.forEach((row, k) => {
    row.y0 = k * rowH;
    row.y1 = (k + 1) * rowH;
    row.top = row.y0 + labelH;
    if (!row.focus) {
      [row.lo, row.hi] = chartRange([row.series, row.ref]);
      row.label = `${row.lo.toFixed(0)} … ${row.hi.toFixed(0)}`;
    }
  });
  return { W, H, rows, T: Math.max(Number(v.t[v.t.length - 1]) || 0, 1e-9) };
}

// Canvas y of value val in a row (under the label, 4 px above the frame's bottom).
function chartY(row, val) {
  const top = row.top;
  const bottom = row.y1 - 4;
  const k = (val - row.lo) / (row.hi - row.lo || 1);
  return bottom - Math.max(0, Math.min(1, k)) * (bottom - top);
}

function chartX(t, T, W) {
  return (t / T) * W;
}

// Canvas pixels per screen pixel: the chart keeps its 640 × 360 drawing surface
// while the panel shows it narrower, so text and lines are drawn at their size.
let chartK = 1;

function chartFont() {
  return `${(11 * chartK).toFixed(1)}px Inter, sans-serif`;
}

function chartLine(ctx, xs, ys, style, width, dash) {
  ctx.save();
  ctx.strokeStyle = style;
  ctx.lineWidth = width * chartK;
  ctx.setLineDash((dash || []).map((d) => d * chartK));
  ctx.beginPath();
  xs.forEach((x, i) => (i ? ctx.lineTo(x, ys[i]) : ctx.moveTo(x, ys[i])));
  ctx.stroke();
  ctx.restore();
}

function chartFocusRow(ctx, lay, row, v, xs) {
  const f = v.focus;
  const n = Math.min(xs.length, f.d.length);
  const yOf = (d) => (d > 0 ? chartY(row, d) : chartY(row, row.hi));
  ctx.save();
  ctx.fillStyle = 'rgba(107,227,107,.22)';
  ctx.beginPath();
  for (let i = 0; i < n; i++) {
    const near = Number(f.near[i]);
    const y = f.d[i] > 0 ? chartY(row, near) : chartY(row, row.hi);
    if (i) ctx.lineTo(xs[i], y);
    else ctx.moveTo(xs[i], y);
  }
  for (let i = n - 1; i >= 0; i--) {
    const far = Number(f.far[i]);
    ctx.lineTo(xs[i], f.d[i] > 0 && far > 0 ? chartY(row, far) : chartY(row, row.hi));
  }
  ctx.closePath();
  ctx.fill();
  ctx.restore();
  const kindStyle = { 1: ['#ff6bd6', null], 2: ['#6be36b', null] };
  for (let i = 1; i < n; i++) {
    const [style, dash] = kindStyle[f.kind[i]] || ['#ffffff', [3, 3]];
    chartLine(ctx, [xs[i - 1], xs[i]], [yOf(f.d[i - 1]), yOf(f.d[i])], style, 1.8, dash);
  }
  ctx.fillStyle = '#8d97a7';
  ctx.font = chartFont();
  ctx.textAlign = 'right';
  ctx.fillText('no focus', lay.W - 6 * chartK, row.y0 + 12 * chartK);
  ctx.textAlign = 'left';
}

// Paints the chart of preview v with the current time t into canvas.
export function drawChart(canvas, v, t) {
  const ctx = canvas.getContext('2d');
  chartK = canvas.clientWidth > 0 ? Math.max(1, canvas.width / canvas.clientWidth) : 1;
  const lay = chartLayout(v, canvas.width, canvas.height, 16 * chartK);
  ctx.clearRect(0, 0, lay.W, lay.H);
  const xs = v.t.map((ti) => chartX(Number(ti), lay.T, lay.W));
  for (const row of lay.rows) {
    ctx.strokeStyle = '#232830';
    ctx.lineWidth = chartK;
    ctx.strokeRect(0.5, row.y0 + 0.5, lay.W - 1, row.y1 - row.y0 - 1);
    if (row.focus) chartFocusRow(ctx, lay, row, v, xs);
    else {
      if (row.ref) chartLine(ctx, xs, row.ref.map((r) => chartY(row, r)), 'rgba(255,255,255,.3)', 1, [4, 3]);
      if (row.series) chartLine(ctx, xs, row.series.map((r) => chartY(row, r)), row.color, 1.8);
    }
    ctx.fillStyle = '#8d97a7';
    ctx.font = chartFont();
    ctx.fillText(`${row.name}  ${row.label}`, 6 * chartK, row.y0 + 12 * chartK);
  }
  for (const ct of Array.isArray(v.ctrl_t) ? v.ctrl_t : []) {
    const x = chartX(Number(ct), lay.T, lay.W);
    chartLine(ctx, [x, x], [0, lay.H], 'rgba(255,212,59,.5)', 1);
  }
  const x = chartX(t, lay.T, lay.W);
  chartLine(ctx, [x, x], [0, lay.H], '#ffffff', 1.2);
  return lay;
}
