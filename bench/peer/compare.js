// The conformer benchmark set's encoder on this runtime against ONNX Runtime, in one
// process tree, alternating: for each thread count, rounds of (ours, then the peer), each
// round the median of a few predictions. Run by bench/peer/compare, which installs the
// peer and translates the model first.
//
//   node compare.js <peer_encoder> <folder> <encoder.onnx> <rounds> <runs> <threads...>
//
// Prints per thread count the min / median / max of both and of ours ÷ peer taken
// round by round, and fails when the two outputs differ beyond the tolerance below.

'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const ort = require('onnxruntime-node');

// Both compute in float32 with different summation orders through 24 layers: the
// outputs (layer-normalised, about unit size) may differ by this much, element by element
// (measured: 3.3e-6).
const kTolerance = 1e-4;

const [peerEncoder, folder, onnxFile, roundsText, runsText, ...threadTexts] =
    process.argv.slice(2);
const rounds = Number(roundsText);
const runs = Number(runsText);

function readFloats(file) {
  const bytes = fs.readFileSync(file);
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

function spread(values, digits) {
  const s = [...values].sort((a, b) => a - b);
  return [s[0], median(s), s[s.length - 1]].map((v) => v.toFixed(digits)).join(' / ');
}

// The runtime in a child process that answers one line per command.
class Ours {
  constructor() {
    this.child = spawn(peerEncoder, ['serve', folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }
  async ask(command) {
    if (command) this.child.stdin.write(command + '\n');
    const { value, done } = await this.lines.next();
    if (done) throw new Error('peer_encoder ended');
    return value;
  }
  close() {
    this.child.stdin.end('quit\n');
  }
}

async function main() {
  const mel = readFloats(path.join(folder, 'mel.f32'));
  const feeds = { mel: new ort.Tensor('float32', mel, [1, 128, 1501]) };
  const ours = new Ours();
  const loaded = await ours.ask();
  console.log(`ours: ${loaded} s`);
  await ours.ask('output');
  const expected = readFloats(path.join(folder, 'encoder.f32'));
  let failed = false;
  for (const threadText of threadTexts) {
    const threads = Number(threadText);
    const start = process.hrtime.bigint();
    const session = await ort.InferenceSession.create(onnxFile, {
      intraOpNumThreads: threads,
      interOpNumThreads: 1,
      executionMode: 'sequential',
      graphOptimizationLevel: 'all',
    });
    const loadSeconds = Number(process.hrtime.bigint() - start) / 1e9;
    let result = await session.run(feeds);
    const got = result[session.outputNames[0]].data;
    let worst = 0;
    for (let i = 0; i < expected.length; ++i) worst = Math.max(worst, Math.abs(got[i] - expected[i]));
    const agree = got.length === expected.length && worst <= kTolerance;
    failed = failed || !agree;
    console.log(`\n${threads} thread(s): ONNX Runtime loaded in ${loadSeconds.toFixed(2)} s; ` +
                `largest difference from ours ${worst.toExponential(2)} ` +
                `(${agree ? 'within' : 'BEYOND'} ${kTolerance})`);
    await ours.ask(`threads ${threads}`);
    await ours.ask('run 1');  // warm up at this count
    const mine = [], theirs = [], ratios = [];
    for (let round = 0; round < rounds; ++round) {
      const a = median((await ours.ask(`run ${runs}`)).split(' ').map(Number));
      const times = [];
      for (let i = 0; i < runs; ++i) {
        const t0 = process.hrtime.bigint();
        result = await session.run(feeds);
        times.push(Number(process.hrtime.bigint() - t0) / 1e9);
      }
      const b = median(times);
      mine.push(a);
      theirs.push(b);
      ratios.push(a / b);
    }
    console.log(`  ours           ${spread(mine, 3)} s`);
    console.log(`  ONNX Runtime   ${spread(theirs, 3)} s`);
    console.log(`  ours ÷ it      ${spread(ratios, 2)}   (min / median / max of ${rounds} rounds)`);
    await session.release();
  }
  ours.close();
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
