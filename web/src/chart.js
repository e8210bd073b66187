// The market's prices over the ticks: one line a good, the axes and a legend
// that shows each good's latest price.
import { SERIES_COLOURS } from './palette.js';

export function drawPriceChart({ canvas, legend, caption }, points) {
  const context = canvas.getContext('2d');
  const { width, height } = canvas;
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
  const items = points.length ? Object.keys(points[points.length - 1].prices).sort() : [];
  const left = 48;
  const right = width - 10;
  const top = 10;
  const bottom = height - 24;
  let low = Infinity;
  let high = -Infinity;
  for (const point of points) {
    for (const item of items) {
      const price = point.prices[item];
      if (Number.isFinite(price)) {
        low = Math.min(low, price);
        high = Math.max(high, price);
      }
    }
  }
  if (!Number.isFinite(low)) {
    low = 0;
    high = 1;
  }
  if (high - low < 1e-9) high = low + 1;
  low = Math.min(0, low);
  const firstTick = points.length ? points[0].tick : 0;
  const lastTick = points.length ? points[points.length - 1].tick : 1;
  const span = Math.max(1, lastTick - firstTick);
  const xOf = (tick) => left + ((tick - firstTick) / span) * (right - left);
  const yOf = (price) => bottom - ((price - low) / (high - low)) * (bottom - top);

  context.strokeStyle = '#999';
  context.lineWidth = 1;
  context.beginPath();
  context.moveTo(left, top);
  context.lineTo(left, bottom);
  context.lineTo(right, bottom);
  context.stroke();
  context.fillStyle = '#444';
  context.font = '11px system-ui, sans-serif';
  context.textAlign = 'right';
  context.textBaseline = 'middle';
  for (let i = 0; i <= 4; i++) {
    const price = low + ((high - low) * i) / 4;
    context.fillText(price.toFixed(price < 10 ? 2 : 1), left - 4, yOf(price));
  }
  context.textAlign = 'center';
  context.textBaseline = 'top';
  context.fillText(`tick ${firstTick}`, left + 20, bottom + 6);
  context.fillText(`tick ${lastTick}`, right - 24, bottom + 6);

  items.forEach((item, index) => {
    const [r, g, b] = SERIES_COLOURS[index % SERIES_COLOURS.length];
    context.strokeStyle = `rgb(${r}, ${g}, ${b})`;
    context.lineWidth = 1.5;
    context.beginPath();
    let started = false;
    for (const point of points) {
      const price = point.prices[item];
      if (!Number.isFinite(price)) continue;
      const x = points.length === 1 ? (left + right) / 2 : xOf(point.tick);
      if (started) context.lineTo(x, yOf(price));
      else context.moveTo(x, yOf(price));
      started = true;
    }
    if (points.length === 1) context.lineTo((left + right) / 2 + 1, yOf(points[0].prices[item]));
    context.stroke();
  });

  if (legend.dataset.items !== items.join(',')) {
    legend.dataset.items = items.join(',');
    legend.replaceChildren(...items.map((item, index) => {
      const [r, g, b] = SERIES_COLOURS[index % SERIES_COLOURS.length];
      const span = document.createElement('span');
      span.style.setProperty('--colour', `rgb(${r}, ${g}, ${b})`);
      span.dataset.item = item;
      return span;
    }));
  }
  const latest = points[points.length - 1];
  for (const span of legend.children) {
    const price = latest ? latest.prices[span.dataset.item] : undefined;
    span.textContent = `${span.dataset.item} ${Number.isFinite(price) ? price.toFixed(3) : '–'}`;
  }
  caption.textContent = !latest ? ''
    : latest.host_tick === null ? `market tick ${latest.simulation_tick}` : `tick ${latest.host_tick}`;
}
