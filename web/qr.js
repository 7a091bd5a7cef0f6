// QR Code encoder for the pairing link: byte mode, level L, versions 1 to 8,
// automatic mask. No dependency, no network.

// Level L: [data codewords, blocks, ec codewords per block, alignment centres]
const VERSIONS = [
  null,
  [19, 1, 7, []],
  [34, 1, 10, [6, 18]],
  [55, 1, 15, [6, 22]],
  [80, 1, 20, [6, 26]],
  [108, 1, 26, [6, 30]],
  [136, 2, 18, [6, 34]],
  [156, 2, 20, [6, 22, 38]],
  [194, 2, 24, [6, 24, 42]],
];

const EXP = new Uint8Array(512);
const LOG = new Uint8Array(256);
(() => {
  let x = 1;
  for (let i = 0; i < 255; i++) {
    EXP[i] = x; LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
})();
const gfMul = (a, b) => (a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]]);

function generator(n) {
  let poly = [1];
  for (let i = 0; i < n; i++) {
    const next = new Array(poly.length + 1).fill(0);
    for (let j = 0; j < poly.length; j++) {
      next[j] ^= poly[j];
      next[j + 1] ^= gfMul(poly[j], EXP[i]);
    }
    poly = next;
  }
  return poly;
}

function reedSolomon(data, n) {
  const gen = generator(n);
  const rem = new Array(n).fill(0);
  for (const byte of data) {
    const factor = byte ^ rem.shift();
    rem.push(0);
    for (let i = 0; i < n; i++) rem[i] ^= gfMul(gen[i + 1], factor);
  }
  return rem;
}

export function computeFormatBits(mask) {
  const data = (0b01 << 3) | (mask & 7);
  let rem = data;
  for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
  return ((data << 10) | (rem & 0x3ff)) ^ 0x5412;
}

function versionBits(version) {
  let rem = version;
  for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
  return (version << 12) | (rem & 0xfff);
}

function dataCodewords(bytes, capacity) {
  const bits = [];
  const put = (val, len) => { for (let i = len - 1; i >= 0; i--) bits.push((val >>> i) & 1); };
  put(0b0100, 4);
  put(bytes.length, 8);
  for (const b of bytes) put(b, 8);
  const cap = capacity * 8;
  for (let i = 0; i < 4 && bits.length < cap; i++) bits.push(0);
  while (bits.length % 8) bits.push(0);
  const out = [];
  for (let i = 0; i < bits.length; i += 8) out.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));
  for (let pad = 0xec; out.length < capacity; pad ^= 0xec ^ 0x11) out.push(pad);
  return out;
}

function interleave(data, blocks, ecLen) {
  const per = data.length / blocks;
  const dataBlocks = [];
  for (let b = 0; b < blocks; b++) dataBlocks.push(data.slice(b * per, (b + 1) * per));
  const ecBlocks = dataBlocks.map((blk) => reedSolomon(blk, ecLen));
  const out = [];
  for (let i = 0; i < per; i++) for (const blk of dataBlocks) out.push(blk[i]);
  for (let i = 0; i < ecLen; i++) for (const blk of ecBlocks) out.push(blk[i]);
  return out;
}

const MASKS = [
  (r, c) => (r + c) % 2 === 0,
  (r) => r % 2 === 0,
  (r, c) => c % 3 === 0,
  (r, c) => (r + c) % 3 === 0,
  (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
  (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
  (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
  (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
];

function baseMatrix(version) {
  const size = 17 + 4 * version;
  const m = Array.from({ length: size }, () => new Array(size).fill(0));
  const fn = Array.from({ length: size }, () => new Array(size).fill(false));
  const set = (r, c, dark) => { if (r >= 0 && c >= 0 && r < size && c < size) { m[r][c] = dark ? 1 : -1; fn[r][c] = true; } };
  const finder = (r0, c0) => {
    for (let dr = -1; dr <= 7; dr++) for (let dc = -1; dc <= 7; dc++) {
      const inside = dr >= 0 && dr <= 6 && dc >= 0 && dc <= 6;
      const ring = dr === 0 || dr === 6 || dc === 0 || dc === 6;
      const core = dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4;
      set(r0 + dr, c0 + dc, inside && (ring || core));
    }
  };
  finder(0, 0); finder(0, size - 7); finder(size - 7, 0);
  for (let i = 8; i < size - 8; i++) { set(6, i, i % 2 === 0); set(i, 6, i % 2 === 0); }
  const centres = VERSIONS[version][3];
  for (const r of centres) for (const c of centres) {
    if ((r === 6 && c === 6) || (r === 6 && c === centres.at(-1)) || (r === centres.at(-1) && c === 6)) continue;
    for (let dr = -2; dr <= 2; dr++) for (let dc = -2; dc <= 2; dc++) set(r + dr, c + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
  }
  // Format areas (filled per mask), then the dark module.
  for (let i = 0; i <= 8; i++) { if (i !== 6) { set(8, i, false); set(i, 8, false); } }
  for (let i = 0; i < 8; i++) { set(8, size - 1 - i, false); set(size - 1 - i, 8, false); }
  set(4 * version + 9, 8, true);
  if (version >= 7) for (let i = 0; i < 18; i++) { set(size - 11 + (i % 3), Math.floor(i / 3), false); set(Math.floor(i / 3), size - 11 + (i % 3), false); }
  return { m, fn, size };
}

function placeData(m, fn, size, codewords) {
  let i = 0;
  const total = codewords.length * 8;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const upward = ((right + 1) & 2) === 0;
    for (let vert = 0; vert < size; vert++) {
      const r = upward ? size - 1 - vert : vert;
      for (let j = 0; j < 2; j++) {
        const c = right - j;
        if (fn[r][c]) continue;
        const bit = i < total ? (codewords[i >>> 3] >>> (7 - (i & 7))) & 1 : 0;
        m[r][c] = bit ? 1 : -1;
        i++;
      }
    }
  }
}

function writeFormat(m, size, version, mask) {
  const bits = computeFormatBits(mask);
  const bit = (i) => (((bits >>> i) & 1) ? 1 : -1);
  for (let i = 0; i <= 5; i++) m[i][8] = bit(i);
  m[7][8] = bit(6); m[8][8] = bit(7); m[8][7] = bit(8);
  for (let i = 9; i < 15; i++) m[8][14 - i] = bit(i);
  for (let i = 0; i < 8; i++) m[8][size - 1 - i] = bit(i);
  for (let i = 8; i < 15; i++) m[size - 15 + i][8] = bit(i);
  m[size - 8][8] = 1;
  if (version >= 7) {
    const vb = versionBits(version);
    for (let i = 0; i < 18; i++) {
      const v = ((vb >>> i) & 1) ? 1 : -1;
      const a = size - 11 + (i % 3), b = Math.floor(i / 3);
      m[b][a] = v; m[a][b] = v;
    }
  }
}

function penalty(m, size) {
  let score = 0;
  let dark = 0;
  for (let line = 0; line < size; line++) {
    for (const get of [(i) => m[line][i], (i) => m[i][line]]) {
      let run = 1;
      for (let i = 1; i <= size; i++) {
        if (i < size && get(i) === get(i - 1)) run++;
        else { if (run >= 5) score += 3 + run - 5; run = 1; }
      }
    }
  }
  for (let r = 0; r < size; r++) for (let c = 0; c < size; c++) {
    if (m[r][c] === 1) dark++;
    if (r + 1 < size && c + 1 < size) {
      const v = m[r][c];
      if (m[r][c + 1] === v && m[r + 1][c] === v && m[r + 1][c + 1] === v) score += 3;
    }
  }
  const pct = (dark * 100) / (size * size);
  return score + 10 * Math.floor(Math.abs(pct - 50) / 5);
}

function encodeUtf8(text) { return new TextEncoder().encode(String(text ?? '')); }

export function buildQrMatrix(text, forcedMask) {
  const bytes = encodeUtf8(text);
  let version = 0;
  for (let v = 1; v <= 8; v++) if (VERSIONS[v][0] >= bytes.length + 2) { version = v; break; }
  if (!version) return null;
  const [capacity, blocks, ecLen] = VERSIONS[version];
  const codewords = interleave(dataCodewords(bytes, capacity), blocks, ecLen);
  const { m, fn, size } = baseMatrix(version);
  placeData(m, fn, size, codewords);
  let best = null;
  let bestScore = Infinity;
  for (let mask = 0; mask < 8; mask++) {
    if (forcedMask !== undefined && mask !== forcedMask) continue;
    const copy = m.map((row) => row.slice());
    for (let r = 0; r < size; r++) for (let c = 0; c < size; c++) if (!fn[r][c] && MASKS[mask](r, c)) copy[r][c] = -copy[r][c];
    writeFormat(copy, size, version, mask);
    const s = penalty(copy, size);
    if (s < bestScore) { bestScore = s; best = copy; best.mask = mask; }
  }
  return best;
}

export function renderQrSvg(text, px = 148) {
  const matrix = buildQrMatrix(text);
  if (!matrix) return '';
  const n = matrix.length;
  const dim = n + 8;
  let path = '';
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (matrix[r][c] === 1) path += `M${c + 4},${r + 4}h1v1h-1z`;
  return `<svg class="qr-svg" xmlns="http://www.w3.org/2000/svg" width="${px}" height="${px}" viewBox="0 0 ${dim} ${dim}" shape-rendering="crispEdges" role="img" aria-label="局域网扫码配对二维码">`
    + `<rect width="${dim}" height="${dim}" fill="#ffffff"/><path fill="#0f1115" d="${path}"/></svg>`;
}
