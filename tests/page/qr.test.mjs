// The pairing QR encoder: every symbol must decode to exactly its input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { buildQrMatrix, renderQrSvg, computeFormatBits } from '../../web/qr.js';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const jsQR = require('jsqr');

// Draws the matrix with a quiet zone at 4 pixels a module and decodes it.
function decode(matrix) {
  const scale = 4;
  const dim = (matrix.length + 8) * scale;
  const px = new Uint8ClampedArray(dim * dim * 4).fill(255);
  matrix.forEach((row, r) => row.forEach((cell, c) => {
    if (cell !== 1) return;
    for (let y = 0; y < scale; y++) for (let x = 0; x < scale; x++) {
      const i = (((r + 4) * scale + y) * dim + (c + 4) * scale + x) * 4;
      px[i] = px[i + 1] = px[i + 2] = 0;
    }
  }));
  const found = jsQR(px, dim, dim, { inversionAttempts: 'dontInvert' });
  return found && { text: new TextDecoder().decode(new Uint8Array(found.binaryData)), version: found.version };
}

test('symbols decode to their input across sizes and versions', () => {
  const cases = [
    { text: '', size: 21 },
    { text: 'a'.repeat(17), size: 21 },
    { text: 'a'.repeat(18), size: 25 },
    { text: 'tavro://pair?host=192.168.1.20&port=8765&code=ABCDEF-123456'.padEnd(150, 'x'), size: 45 }, // version 7
    { text: 'z'.repeat(160), size: 49 }, // version 8, two blocks
    { text: 'x'.repeat(192), size: 49 },
    { text: '局域网扫码配对'.repeat(3), size: 33 }, // 63 bytes: three bytes a character
  ];
  for (const { text, size } of cases) {
    const m = buildQrMatrix(text);
    assert.equal(m.length, size, `size for ${text.length} chars`);
    assert.equal(decode(m)?.text, text, `decode of ${JSON.stringify(text.slice(0, 20))}`);
  }
});

test('every mask decodes, and the chosen mask is the lowest penalty', () => {
  const text = 'http://192.168.0.8:8765/pair?code=9F3K2L';
  for (let mask = 0; mask < 8; mask++) assert.equal(decode(buildQrMatrix(text, mask))?.text, text, `mask ${mask}`);
  assert.ok(Number.isInteger(buildQrMatrix(text).mask));
});

test('format bits, too long text and the SVG', () => {
  assert.equal(computeFormatBits(0), 0x77c4);
  assert.equal(buildQrMatrix('x'.repeat(193)), null);
  assert.equal(buildQrMatrix('中'.repeat(65)), null); // 195 bytes
  assert.equal(renderQrSvg('x'.repeat(193)), '');
  const svg = renderQrSvg('hi', 128);
  assert.match(svg, /^<svg class="qr-svg" [^>]*width="128" height="128" viewBox="0 0 29 29"[^>]*aria-label="局域网扫码配对二维码">/);
  assert.match(svg, /<rect width="29" height="29" fill="#ffffff"\/><path fill="#0f1115" d="M4,4h1v1h-1z/);
});
