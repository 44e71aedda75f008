#pragma once

// vorel embed [--model-dir DIR | --gguf FILE | --model N] [--format json|f32]
//             [--batch-size N] [--threads N] [TEXT...]
// Texts come from the arguments, or one per line on standard input.
int run_embed(int argc, char** argv);

// Same options; prints the cosine-similarity matrix of the texts.
int run_similarity(int argc, char** argv);

// Same options plus --query TEXT (repeatable) and --top N; the other texts are
// the documents. Prints, per query, the N best documents by cosine similarity.
int run_search(int argc, char** argv);
