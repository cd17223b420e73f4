// The conformer benchmark set's encoder, and its decoder and joint step, on this runtime
// against ONNX Runtime, in one process tree, alternating: for each thread count, rounds of
// (ours with the weights made at load, ours with them stored as blobs, then the peer), each
// round the median of a few predictions (of the encoder), or the time per step of a run of
// steps (the decoder then the joint, each step fed the state and output of the one before).
// Run by bench/peer/compare, which installs the peer and translates the models first.
//
//   node compare.js <peer_encoder> <made set folder> <blob set folder> <encoder.onnx>
//                   <decoder.onnx> <joint.onnx> <rounds> <runs> <steps> <threads...>
//
// With PEER_AGAINST naming another build's peer_encoder (an earlier commit's, say), that
// build serves the blob set too, in the same rounds, as the set "blob, before"; each of the
// sets is then also given ÷ that one, round by round, and its outputs must equal it.
//
// Prints per thread count, for each of the two sets, the min / median / max of its times, of
// the peer's and of its ÷ the peer's taken round by round, and its fastest round ÷ the
// peer's fastest (the peer runs at one of two speeds in stretches of rounds: its fast rounds
// are the fair yardstick); the encoder's table first, then the step's. Fails when an output
// differs from the peer's beyond the tolerance below, or the two sets' outputs differ at all.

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

const [peerEncoder, madeFolder, blobFolder, onnxFile, decoderFile, jointFile, roundsText, runsText,
       stepsText, ...threadTexts] = process.argv.slice(2);
const rounds = Number(roundsText);
const runs = Number(runsText);
const steps = Number(stepsText);
// The step's widths (peer_encoder.cpp).
const kLayers = 2, kHidden = 640, kEncoderWidth = 1024, kStepFrames = 8, kVocabulary = 1025;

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

function largestDifference(a, b) {
  if (a.length !== b.length) return Infinity;
  let worst = 0;
  for (let i = 0; i < a.length; ++i) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

// The runtime on one set in a child process that answers one line per command.
class Ours {
  constructor(name, folder, form, binary) {
    this.name = name;
    this.folder = folder;
    this.child = spawn(binary, ['serve', folder, form], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }
  async ask(command) {
    if (command) this.child.stdin.write(command + '\n');
    const { value, done } = await this.lines.next();
    if (done) throw new Error('peer_encoder ended');
    return value;
  }
  async run() {
    return median((await this.ask(`run ${runs}`)).split(' ').map(Number));
  }
  async steps() {
    return Number(await this.ask(`steps ${steps}`));
  }
  close() {
    this.child.stdin.end('quit\n');
  }
}

// Rounds of (each of ours, then the peer), then the table: times in `unit` (seconds ×
// `scale`) to `digits` places.
async function table(sets, oursRound, peerRound, unit, scale, digits) {
  const mine = sets.map(() => []);
  const theirs = [];
  for (let round = 0; round < rounds; ++round) {
    for (let i = 0; i < sets.length; ++i) mine[i].push((await oursRound(sets[i])) * scale);
    theirs.push((await peerRound()) * scale);
  }
  console.log(`  ONNX Runtime     ${spread(theirs, digits)} ${unit}`);
  for (let i = 0; i < sets.length; ++i) {
    const ratios = mine[i].map((a, round) => a / theirs[round]);
    const fastest = Math.min(...mine[i]) / Math.min(...theirs);
    console.log(`  ours, ${sets[i].name} set ${spread(mine[i], digits)} ${unit}`);
    console.log(`    ÷ ONNX Runtime ${spread(ratios, 2)}   (min / median / max of ${rounds} ` +
                `rounds); min ÷ min ${fastest.toFixed(2)}`);
  }
  const before = sets.findIndex((ours) => ours.before);
  if (before < 0) return;
  for (let i = 0; i < sets.length; ++i) {
    if (i === before) continue;
    const ratios = mine[i].map((a, round) => a / mine[before][round]);
    const fastest = Math.min(...mine[i]) / Math.min(...mine[before]);
    console.log(`  ours, ${sets[i].name} set ÷ blob, before ${spread(ratios, 3)}   ` +
                `(min / median / max); min ÷ min ${fastest.toFixed(3)}`);
  }
}

// The decoder and joint step: the peer runs the same steps as peer_encoder's "steps" (token
// 7 and the state of step-in.f32 first, each next token (t · 97 + 13) mod the vocabulary,
// the encoder frames in turn). True when the outputs agree.
async function stepTables(sets) {
  // Each set's step outputs, read as soon as it writes them (a build served "before"
  // writes into the blob set's folder too).
  const outputs = [];
  for (const ours of sets) {
    await ours.ask('step');
    outputs.push(readFloats(path.join(ours.folder, 'step.f32')));
  }
  const expected = outputs[0];
  const between = Math.max(...outputs.slice(1).map((o) => largestDifference(expected, o)));
  let agreed = between === 0;
  console.log(`\ndecoder and joint step (the decoder, then the joint on its output)\n` +
              `largest difference between the sets' step outputs ` +
              `${between.toExponential(2)} (${between === 0 ? 'identical' : 'NOT IDENTICAL'})`);
  const start = readFloats(path.join(madeFolder, 'step-in.f32'));
  const state = kLayers * kHidden;
  const frames = [];
  for (let f = 0; f < kStepFrames; ++f) {
    const at = 2 * state + f * kEncoderWidth;
    frames.push(new ort.Tensor('float32', start.slice(at, at + kEncoderWidth),
                               [1, kEncoderWidth, 1]));
  }
  const length = new ort.Tensor('int32', Int32Array.of(1), [1]);
  for (const threadText of threadTexts) {
    const threads = Number(threadText);
    const options = { intraOpNumThreads: threads, interOpNumThreads: 1,
                      executionMode: 'sequential', graphOptimizationLevel: 'all' };
    const decoder = await ort.InferenceSession.create(decoderFile, options);
    const joint = await ort.InferenceSession.create(jointFile, options);
    // Runs `count` steps from the start; the last step's outputs.
    const run = async (count) => {
      let h = new ort.Tensor('float32', start.slice(0, state), [kLayers, 1, kHidden]);
      let c = new ort.Tensor('float32', start.slice(state, 2 * state), [kLayers, 1, kHidden]);
      let token = 7, decoded, joined;
      for (let i = 0; i < count; ++i) {
        const all = { targets: new ort.Tensor('int32', Int32Array.of(token), [1, 1]),
                      target_length: length, h_in: h, c_in: c };
        const feeds = {};
        for (const name of decoder.inputNames) feeds[name] = all[name];
        decoded = await decoder.run(feeds);
        joined = await joint.run({ encoder_step: frames[i % kStepFrames],
                                   decoder_step: decoded.decoder });
        h = decoded.h_out;
        c = decoded.c_out;
        token = (token * 97 + 13) % kVocabulary;
      }
      return [decoded.decoder, decoded.h_out, decoded.c_out, joined.token_id, joined.token_prob,
              joined.duration].flatMap((t) => Array.from(t.data, Number));
    };
    const worst = largestDifference(Float32Array.from(await run(1)), expected);
    const agree = worst <= kTolerance;
    agreed = agreed && agree;
    console.log(`\n${threads} thread(s), step: largest difference from ours ` +
                `${worst.toExponential(2)} (${agree ? 'within' : 'BEYOND'} ${kTolerance}); ` +
                `${steps} steps a round`);
    for (const ours of sets) {
      await ours.ask(`threads ${threads}`);
      await ours.steps();  // warm up at this count
    }
    await run(steps);
    await table(sets, (ours) => ours.steps(), async () => {
      const t0 = process.hrtime.bigint();
      await run(steps);
      return Number(process.hrtime.bigint() - t0) / 1e9 / steps;
    }, 'ms per step', 1e3, 3);
    await decoder.release();
    await joint.release();
  }
  return agreed;
}

async function main() {
  const mel = readFloats(path.join(madeFolder, 'mel.f32'));
  // The features and their length, as peer_encoder feeds them.
  const inputs = { mel: new ort.Tensor('float32', mel, [1, 128, 1501]),
                   mel_length: new ort.Tensor('int32', Int32Array.from([1501]), [1]) };
  // One at a time, so that each load and first prediction has the processors to itself.
  const sets = [];
  const expected = {};
  const served = [['made', madeFolder, 'made', peerEncoder],
                  ['blob', blobFolder, 'blob', peerEncoder]];
  const against = process.env.PEER_AGAINST;
  if (against) served.push(['blob, before', blobFolder, 'blob', against]);
  for (const [name, folder, form, binary] of served) {
    const ours = new Ours(name, folder, form, binary);
    ours.before = binary !== peerEncoder;
    const loaded = (await ours.ask()).split(' ')[1];
    const first = (await ours.ask('output')).split(' ')[1];
    console.log(`ours, ${name} set: loaded in ${Number(loaded).toFixed(2)} s, ` +
                `first prediction ${Number(first).toFixed(2)} s`);
    expected[name] = readFloats(path.join(folder, 'encoder.f32'));
    sets.push(ours);
  }
  const between = Math.max(...Object.values(expected).map(
      (o) => largestDifference(expected.made, o)));
  let failed = between !== 0;
  console.log(`largest difference between the sets' outputs ${between.toExponential(2)} ` +
              `(${between === 0 ? 'identical' : 'NOT IDENTICAL'})`);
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
    const feeds = {};
    for (const name of session.inputNames) feeds[name] = inputs[name];
    let result = await session.run(feeds);
    const worst = largestDifference(result[session.outputNames[0]].data, expected.made);
    const agree = worst <= kTolerance;
    failed = failed || !agree;
    console.log(`\n${threads} thread(s): ONNX Runtime loaded in ${loadSeconds.toFixed(2)} s; ` +
                `largest difference from ours ${worst.toExponential(2)} ` +
                `(${agree ? 'within' : 'BEYOND'} ${kTolerance})`);
    for (const ours of sets) {
      await ours.ask(`threads ${threads}`);
      await ours.ask('run 1');  // warm up at this count
    }
    await table(sets, (ours) => ours.run(), async () => {
      const times = [];
      for (let i = 0; i < runs; ++i) {
        const t0 = process.hrtime.bigint();
        result = await session.run(feeds);
        times.push(Number(process.hrtime.bigint() - t0) / 1e9);
      }
      return median(times);
    }, 's', 1, 3);
    await session.release();
  }
  if (!(await stepTables(sets))) failed = true;
  for (const ours of sets) ours.close();
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
