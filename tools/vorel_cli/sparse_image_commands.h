#pragma once

// vorel sparse [--model-dir DIR | --model N] [--top-k N] [--min-weight X]
//              [--batch-size N] [--threads N] [TEXT...]
// Texts come from the arguments, or one per line on standard input; prints one
// JSON line {"indices": [...], "values": [...]} per text.
int run_sparse(int argc, char** argv);

// vorel image [--model-dir DIR | --model N] [--dim N] [--batch-size N]
//             [--threads N] PATH...
// Prints one JSON array (the unit-length embedding) per image.
int run_image(int argc, char** argv);
