// A count as en-US writes it ("12,345"). Whole numbers are grouped by hand: the page's first
// call into the browser's locale data costs some 25 ms, and it came when a large result
// first showed its row count.
export function groupThousands(n: number): string {
  if (!Number.isSafeInteger(n)) return n.toLocaleString('en-US');
  const digits = String(Math.abs(n));
  let out = digits.slice(0, digits.length % 3 || 3);
  for (let i = out.length; i < digits.length; i += 3) out += ',' + digits.slice(i, i + 3);
  return n < 0 || Object.is(n, -0) ? '-' + out : out;
}
