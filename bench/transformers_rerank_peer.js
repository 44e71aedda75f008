// Peer for bench/rerank_bench: transformers.js cross-encoder scoring
// (AutoModelForSequenceClassification on onnxruntime-node) of one query
// against every document of a file, over the same model directory.
// Install once, outside the repository:
//   npm install --prefix /tmp/vorel-peer --ignore-scripts @huggingface/transformers@3
// usage: NODE_PATH=/tmp/vorel-peer/node_modules node bench/transformers_rerank_peer.js MODEL_DIR QUERY DOCS_FILE
//          [THREADS=0] [BATCH=32] [ROUNDS=3]
// THREADS 0 keeps onnxruntime-node's own thread settings (transformers.js at
// its defaults); BATCH pairs per model call. Prints the median seconds of
// one scoring of all documents (load and a warm-up excluded) and the sum of
// the scores (to check that both sides score the same pairs).
const fs = require('fs');
const path = require('path');
const { transformersLayout } = require('./transformers_layout');

async function main() {
  const [modelDir, query, docsFile, threadsArg, batchArg, roundsArg] = process.argv.slice(2);
  if (!docsFile) {
    console.error('usage: node transformers_rerank_peer.js MODEL_DIR QUERY DOCS_FILE [THREADS=0] [BATCH=32] [ROUNDS=3]');
    process.exit(2);
  }
  const threads = parseInt(threadsArg || '0', 10);
  const batch = parseInt(batchArg || '32', 10);
  const rounds = parseInt(roundsArg || '3', 10);
  const docs = fs.readFileSync(docsFile, 'utf8').split('\n').filter((t) => t.length > 0);

  const { root, name } = transformersLayout(modelDir);
  const { AutoTokenizer, AutoModelForSequenceClassification, env } = require('@huggingface/transformers');
  env.allowRemoteModels = false;
  env.localModelPath = root + path.sep;
  const options = { dtype: 'fp32' };
  if (threads > 0) options.session_options = { intraOpNumThreads: threads, interOpNumThreads: 1 };
  const tokenizer = await AutoTokenizer.from_pretrained(name);
  const model = await AutoModelForSequenceClassification.from_pretrained(name, options);

  const scoreAll = async () => {
    let sum = 0;
    for (let i = 0; i < docs.length; i += batch) {
      const part = docs.slice(i, i + batch);
      const inputs = tokenizer(new Array(part.length).fill(query), { text_pair: part, padding: true, truncation: true });
      const { logits } = await model(inputs);
      for (let r = 0; r < part.length; ++r) sum += logits.data[r * logits.dims[1]];
    }
    return sum;
  };
  await scoreAll();  // warm-up
  const times = [];
  let sum = 0;
  for (let r = 0; r < rounds; ++r) {
    const start = process.hrtime.bigint();
    sum = await scoreAll();
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  const seconds = times[Math.floor(times.length / 2)];
  console.log(JSON.stringify({ documents: docs.length, seconds, pairs_per_second: docs.length / seconds, threads, batch,
                               score_sum: sum }));
}

main().catch((e) => { console.error(e); process.exit(1); });
