// Hugging Face tokenizers (npm "tokenizers", native Rust) on the same
// tokenizer.json and corpus as tokenizer_bench: one encodeBatch call per
// repetition, so per-call overhead of the binding does not count.
//
// usage: node hf_tokenizers_peer.js TOKENIZER_JSON CORPUS_TXT REPETITIONS
// prints: tokens <per repetition> seconds <best repetition> checksum <sum of ids>
// Run it with RAYON_NUM_THREADS=1 for a one-thread figure.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function main() {
  const [tokenizerPath, corpusPath, repsText] = process.argv.slice(2);
  const reps = Number(repsText || 5);
  const sentences = fs.readFileSync(corpusPath, 'utf8').split('\n').filter((line) => line.length > 0);
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  let best = Infinity;
  let tokens = 0;
  let checksum = 0;
  for (let r = 0; r < reps; ++r) {
    const start = process.hrtime.bigint();
    const encodings = await tokenizer.encodeBatch(sentences);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    best = Math.min(best, seconds);
    if (r === 0) {
      for (const encoding of encodings) {
        const ids = encoding.getIds();
        tokens += ids.length;
        for (const id of ids) checksum += id;
      }
    }
  }
  console.log(`tokens ${tokens} seconds ${best} checksum ${checksum}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
