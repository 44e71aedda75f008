// Peer for bench/text_embed_bench: transformers.js feature extraction (mean
// pooling, normalised) on onnxruntime-node, over the same model directory and
// corpus. Install once, outside the repository:
//   npm install --prefix /tmp/vorel-peer --ignore-scripts @huggingface/transformers@3
// usage: NODE_PATH=/tmp/vorel-peer/node_modules node bench/transformers_peer.js MODEL_DIR CORPUS THREADS BATCH
//          [DTYPE=fp32|q8 INT8_MODEL_DIR]
// THREADS 0 keeps onnxruntime-node's own thread settings (transformers.js at
// its defaults). q8 runs INT8_MODEL_DIR's model.onnx as transformers.js's
// quantized file (onnx/model_quantized.onnx).
const fs = require('fs');
const path = require('path');
const { transformersLayout } = require('./transformers_layout');

async function main() {
  const [modelDir, corpusFile, threadsArg, batchArg, dtypeArg, int8Dir] = process.argv.slice(2);
  const threads = parseInt(threadsArg || '1', 10);
  const batch = parseInt(batchArg || '32', 10);
  const dtype = dtypeArg || 'fp32';
  if (dtype === 'q8' && !int8Dir) throw new Error('q8 needs INT8_MODEL_DIR');
  const texts = fs.readFileSync(corpusFile, 'utf8').split('\n').filter((t) => t.length > 0);

  const { root, name } = transformersLayout(modelDir, int8Dir);

  const { pipeline, env } = require('@huggingface/transformers');
  env.allowRemoteModels = false;
  env.localModelPath = root + path.sep;
  const options = { dtype };
  if (threads > 0) options.session_options = { intraOpNumThreads: threads, interOpNumThreads: 1 };
  const extractor = await pipeline('feature-extraction', name, options);
  await extractor(texts.slice(0, 2), { pooling: 'mean', normalize: true });  // warm-up
  const start = process.hrtime.bigint();
  let rows = 0;
  for (let i = 0; i < texts.length; i += batch) {
    const out = await extractor(texts.slice(i, i + batch), { pooling: 'mean', normalize: true, truncation: true });
    rows += out.dims[0];
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ texts: rows, seconds, texts_per_second: rows / seconds, threads, batch, dtype }));
}

main().catch((e) => { console.error(e); process.exit(1); });
