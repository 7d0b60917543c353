// The peer of js_text_bench: node's String(x), Number(s) and s.toLowerCase() over the inputs the
// benchmark wrote to the JSON file named by the first argument. Prints "name nanoseconds-per-item"
// lines, each the median of seven timed rounds of at least 0.2 s.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function measure(items, work) {
  let sink = 0;
  for (let i = 0; i < 20000; ++i) sink += work(items);  // warm up the optimising compiler
  const rounds = [];
  for (let round = 0; round < 7; ++round) {
    let passes = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    do {
      for (let i = 0; i < 100; ++i) sink += work(items);
      passes += 100;
      elapsed = process.hrtime.bigint() - start;
    } while (elapsed < 200000000n);
    rounds.push(Number(elapsed) / passes / items.length);
  }
  rounds.sort((a, b) => a - b);
  if (sink === -1) console.error(sink);
  return rounds[3];
}

const rows = {
  number_to_string: measure(inputs.numbers, (xs) => {
    let n = 0;
    for (const x of xs) n += String(x).length;
    return n;
  }),
  to_number: measure(inputs.texts, (ss) => {
    let sum = 0;
    for (const s of ss) {
      const v = Number(s);
      if (v === v) sum += v;
    }
    return sum;
  }),
  lower_ascii: measure(inputs.ascii, (ss) => {
    let n = 0;
    for (const s of ss) n += s.toLowerCase().length;
    return n;
  }),
  lower_mixed: measure(inputs.mixed, (ss) => {
    let n = 0;
    for (const s of ss) n += s.toLowerCase().length;
    return n;
  }),
};
for (const [name, ns] of Object.entries(rows)) console.log(`${name} ${ns.toFixed(2)}`);
