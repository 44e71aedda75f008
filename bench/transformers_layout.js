// The Hugging Face directory layout transformers.js loads (onnx/model.onnx, a
// model type in config.json, tokenizer_config.json), built beside a model
// directory of this library's fixtures out of links to its files.
const fs = require('fs');
const path = require('path');

// Returns { root, name }: transformers.js loads `name` with env.localModelPath = root.
function transformersLayout(modelDir, int8Dir) {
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
  return { root, name };
}

module.exports = { transformersLayout };
