// Runs RNNoise (the WebAssembly build of the npm package @jitsi/rnnoise-wasm) over a 48 kHz mono
// float WAV file, for the denoiser benchmark. RNNoise takes 480-sample frames at 48 kHz with the
// samples in 16-bit range. Its output lags the input by two frames (960 samples, 20 ms: one frame of
// overlap-add and one of look-ahead, as measured by cross-correlation on speech); they are removed
// here so that the output is aligned to the input.
//
// Usage: node rnnoise_runner.mjs PACKAGE_DIR IN.wav OUT.wav
//   PACKAGE_DIR: the unpacked npm package (scripts/setup puts it in
//   ${XDG_CACHE_HOME:-~/.cache}/quorvane/npm/jitsi-rnnoise-wasm-<version>/).
import fs from 'node:fs';
import path from 'node:path';

const HOP = 480;
const LAG = 2 * HOP;
const RATE = 48000;

function fail(msg) {
  process.stderr.write(`rnnoise: ${msg}\n`);
  process.exit(1);
}

function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.length < 12 || b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') {
    fail(`${file}: not a RIFF/WAVE file`);
  }
  let pos = 12, fmt = null, data = null;
  while (pos + 8 <= b.length) {
    const id = b.toString('ascii', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    const body = b.subarray(pos + 8, Math.min(b.length, pos + 8 + size));
    if (id === 'fmt ') {
      let tag = body.readUInt16LE(0);
      if (tag === 0xfffe && body.length >= 26) tag = body.readUInt16LE(24);
      fmt = { tag, channels: body.readUInt16LE(2), rate: body.readUInt32LE(4), bits: body.readUInt16LE(14) };
    } else if (id === 'data') {
      data = body;
    }
    pos += 8 + size + (size & 1);
  }
  if (!fmt || !data) fail(`${file}: missing fmt or data chunk`);
  if (fmt.rate !== RATE) fail(`${file}: expected 48000 Hz, got ${fmt.rate} Hz`);
  const width = fmt.bits / 8;
  const frames = Math.floor(data.length / (width * fmt.channels));
  const out = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    let s = 0;
    for (let c = 0; c < fmt.channels; c++) {
      const o = (i * fmt.channels + c) * width;
      if (fmt.tag === 3 && fmt.bits === 32) s += data.readFloatLE(o);
      else if (fmt.tag === 1 && fmt.bits === 16) s += data.readInt16LE(o) / 32768;
      else fail(`${file}: unsupported encoding (tag ${fmt.tag}, ${fmt.bits} bits)`);
    }
    out[i] = s / fmt.channels;
  }
  return out;
}

function writeWav(file, samples) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + samples.length * 4, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(samples.length * 4, 40);
  const body = Buffer.from(samples.buffer, samples.byteOffset, samples.length * 4);
  fs.writeFileSync(file, Buffer.concat([header, body]));
}

const [pkgDir, inFile, outFile] = process.argv.slice(2);
if (!pkgDir || !inFile || !outFile) fail('usage: node rnnoise_runner.mjs PACKAGE_DIR IN.wav OUT.wav');
const modFile = path.join(pkgDir, 'dist', 'rnnoise-sync.js');
if (!fs.existsSync(modFile)) fail(`${modFile} not found (run scripts/setup)`);
// The synchronous build inlines its WebAssembly and is an ES module in a package without
// "type": "module", so it is imported from its text.
const mod = await import('data:text/javascript;base64,' + fs.readFileSync(modFile).toString('base64'));
const rnn = mod.default();

const input = readWav(inFile);
const state = rnn._rnnoise_create(0);
const buf = rnn._malloc(HOP * 4);
const frames = Math.ceil((input.length + LAG) / HOP);
const processed = new Float32Array(frames * HOP);
const times = [];
for (let pos = 0; pos < frames * HOP; pos += HOP) {
  let heap = rnn.HEAPF32;
  const base = buf >> 2;
  for (let i = 0; i < HOP; i++) {
    const j = pos + i;
    heap[base + i] = j < input.length ? input[j] * 32768 : 0;
  }
  const t0 = process.hrtime.bigint();
  rnn._rnnoise_process_frame(state, buf, buf);
  times.push(Number(process.hrtime.bigint() - t0) / 1000);
  heap = rnn.HEAPF32;  // memory may have grown
  for (let i = 0; i < HOP; i++) processed[pos + i] = heap[base + i] / 32768;
}
rnn._free(buf);
rnn._rnnoise_destroy(state);
writeWav(outFile, processed.slice(LAG, LAG + input.length));
times.sort((a, b) => a - b);
const mean = times.reduce((a, b) => a + b, 0) / times.length;
process.stdout.write(`rnnoise per-hop: mean ${mean.toFixed(1)} us, p95 ${times[Math.floor(times.length * 0.95)].toFixed(1)} us, ` +
  `max ${times[times.length - 1].toFixed(1)} us (${times.length} hops)\n`);
