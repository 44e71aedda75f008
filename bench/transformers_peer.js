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

async function main() {
  const [modelDir, corpusFile, threadsArg, batchArg, dtypeArg, int8Dir] = process.argv.slice(2);
  const threads = parseInt(threadsArg || '1', 10);
  const batch = parseInt(batchArg || '32', 10);
  const dtype = dtypeArg || 'fp32';
  if (dtype === 'q8' && !int8Dir) throw new Error('q8 needs INT8_MODEL_DIR');
  const texts = fs.readFileSync(corpusFile, 'utf8').split('\n').filter((t) => t.length > 0);

  // transformers.js wants the Hugging Face layout: onnx/model.onnx, a model type
  // in config.json and a tokenizer_config.json. Build it beside the model.
  const name = path.basename(modelDir) + '-transformersjs';
  const root = path.dirname(path.resolve(modelDir));
  const dir = path.join(root, name);
  fs.mkdirSync(path.join(dir, 'onnx'), { recursive: true });
  const link = (from, to) => { if (!fs.existsSync(to)) fs.symlinkSync(path.resolve(from), to); };
  link(path.join(modelDir, 'model.onnx'), path.join(dir, 'onnx', 'model.onnx'));
  if (int8Dir) link(path.join(int8Dir, 'model.onnx'), path.join(dir, 'onnx', 'model_quantized.onnx'));
  link(path.join(modelDir, 'tokenizer.json'), path.join(dir, 'tokenizer.json'));
  const config = JSON.parse(fs.readFileSync(path.join(modelDir, 'config.json'), 'utf8'));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ model_type: 'bert', ...config }));
  fs.writeFileSync(path.join(dir, 'tokenizer_config.json'), JSON.stringify({
    tokenizer_class: 'BertTokenizer', do_lower_case: true, model_max_length: 512,
    pad_token: '[PAD]', unk_token: '[UNK]', cls_token: '[CLS]', sep_token: '[SEP]', mask_token: '[MASK]',
  }));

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
