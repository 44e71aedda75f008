// Entry of the embedding and reranking HTTP server, shared by the vorel-serve
// program and any command that embeds it.
#pragma once

// Parses argv (argv[0] is the program name), loads the models, serves until
// SIGTERM or SIGINT, and returns the exit status: 0 after a clean drain, 1 when
// a model cannot be loaded or the address cannot be bound, 2 for bad options.
int vorel_serve_main(int argc, char** argv);
