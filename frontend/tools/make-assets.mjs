// Renders the PNG assets (logo, login background) from our own drawings.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { launchChromium } from './chromium.mjs';

const pub = join(dirname(fileURLToPath(import.meta.url)), '..', 'public');
const logo = readFileSync(join(pub, 'lumvex-db.svg'), 'utf8');

const sqlLines = [
  ['kw', 'SELECT'], ['id', ' c.name, '], ['fn', 'count'], ['id', '(o.id) '], ['kw', 'AS'], ['id', ' orders'],
];
void sqlLines;

const background = `<!doctype html><html><body style="margin:0;width:1200px;height:1200px;background:#0d0e12;overflow:hidden;font-family:'DejaVu Sans Mono',monospace">
<svg width="1200" height="1200" xmlns="http://www.w3.org/2000/svg" style="position:absolute;inset:0">
<defs>
 <radialGradient id="glow" cx="0.35" cy="0.4" r="0.7"><stop offset="0" stop-color="#2a2f6b" stop-opacity="0.9"/><stop offset="0.5" stop-color="#17183a" stop-opacity="0.6"/><stop offset="1" stop-color="#0d0e12" stop-opacity="0"/></radialGradient>
 <linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#7aa2ff"/><stop offset="1" stop-color="#b26cff"/></linearGradient>
 <pattern id="grid" width="40" height="40" patternUnits="userSpaceOnUse"><path d="M40 0H0V40" fill="none" stroke="#ffffff" stroke-opacity="0.035"/></pattern>
</defs>
<rect width="1200" height="1200" fill="url(#glow)"/>
<rect width="1200" height="1200" fill="url(#grid)"/>
<g transform="translate(380 330) rotate(-8)" opacity="0.9">
 <path d="M200 0 380 104v208L200 416 20 312V104z" fill="none" stroke="url(#g)" stroke-width="6" stroke-linejoin="round" opacity="0.55"/>
 <path d="M20 104l180 104 180-104M200 208v208" fill="none" stroke="url(#g)" stroke-width="6" stroke-linejoin="round" opacity="0.55"/>
 <circle cx="200" cy="208" r="20" fill="#f6c66a"/>
 <circle cx="200" cy="208" r="60" fill="#f6c66a" opacity="0.08"/>
</g>
<g transform="translate(90 120)">
 <rect width="560" height="330" rx="14" fill="#15161c" stroke="#2b2f38"/>
 <circle cx="24" cy="22" r="6" fill="#ff6b7a"/><circle cx="44" cy="22" r="6" fill="#f2b55c"/><circle cx="64" cy="22" r="6" fill="#5fd39a"/>
 <g font-size="17" transform="translate(28 78)">
  <text y="0"><tspan fill="#c792ea" font-weight="bold">SELECT</tspan><tspan fill="#dfe2e8"> c.name, </tspan><tspan fill="#82aaff">count</tspan><tspan fill="#dfe2e8">(o.id)</tspan></text>
  <text y="30"><tspan fill="#c792ea" font-weight="bold">  FROM</tspan><tspan fill="#dfe2e8"> customers c</tspan></text>
  <text y="60"><tspan fill="#c792ea" font-weight="bold">  JOIN</tspan><tspan fill="#dfe2e8"> orders o </tspan><tspan fill="#c792ea" font-weight="bold">ON</tspan><tspan fill="#dfe2e8"> o.customer_id = c.id</tspan></text>
  <text y="90"><tspan fill="#c792ea" font-weight="bold"> WHERE</tspan><tspan fill="#dfe2e8"> o.placed_at &gt; </tspan><tspan fill="#c3e88d">'2026-01-01'</tspan></text>
  <text y="120"><tspan fill="#c792ea" font-weight="bold"> GROUP BY</tspan><tspan fill="#dfe2e8"> c.name </tspan><tspan fill="#c792ea" font-weight="bold">ORDER BY</tspan><tspan fill="#f78c6c"> 2 </tspan><tspan fill="#c792ea" font-weight="bold">DESC</tspan><tspan fill="#dfe2e8">;</tspan></text>
  <rect x="0" y="150" width="2" height="20" fill="#7aa2ff"/>
 </g>
</g>
<g transform="translate(470 640)" font-size="15">
 <rect width="640" height="300" rx="14" fill="#121318" stroke="#2b2f38"/>
 <rect width="640" height="40" rx="14" fill="#1b1d22"/>
 <rect y="26" width="640" height="14" fill="#1b1d22"/>
 <text x="70" y="26" fill="#dfe2e8" font-weight="bold">name</text><text x="330" y="26" fill="#dfe2e8" font-weight="bold">orders</text><text x="470" y="26" fill="#dfe2e8" font-weight="bold">region</text>
 ${['Aurora Labs|1,284|EU', 'Northwind|977|US', 'Blue Fern|655|APAC', 'Kestrel Co|402|NULL', 'Orbit Foods|318|EU', 'Halcyon|97|US'].map((r, i) => {
   const [a, b, c] = r.split('|');
   const y = 72 + i * 38;
   return `<text x="24" y="${y}" fill="#545a68">${i + 1}</text><text x="70" y="${y}" fill="#e6e0c8">${a}</text><text x="400" y="${y}" fill="#8fd3ff" text-anchor="end">${b}</text>` +
     (c === 'NULL' ? `<rect x="468" y="${y - 14}" width="46" height="18" rx="4" fill="#8a7fb8" fill-opacity="0.18" stroke="#8a7fb8" stroke-opacity="0.4"/><text x="474" y="${y - 1}" fill="#8a7fb8" font-size="11" font-family="DejaVu Sans" font-weight="bold">NULL</text>` : `<text x="470" y="${y}" fill="#e6e0c8">${c}</text>`) +
     `<line x1="0" x2="640" y1="${y + 12}" y2="${y + 12}" stroke="#ffffff" stroke-opacity="0.04"/>`;
 }).join('')}
</g>
</svg></body></html>`;

const { context, close } = await launchChromium();
try {
  const page = await context.newPage();
  // Drawn at 1200 px and taken at 640: the login side scales it to cover, and the
  // smaller picture keeps the connect screen's download small.
  await page.setViewportSize({ width: 640, height: 640 });
  await page.setContent(background.replace('<body style="margin:0;', '<body style="margin:0;zoom:0.5334;'));
  await page.screenshot({ path: join(pub, 'login-console.png') });
  await page.setViewportSize({ width: 440, height: 96 });
  await page.setContent(`<!doctype html><body style="margin:0;background:transparent">${logo.replace('width="220" height="48"', 'width="440" height="96"')}</body>`);
  await page.screenshot({ path: join(pub, 'lumvex-db.png'), omitBackground: true });
} finally {
  await close();
}
console.log('assets written to', pub);
