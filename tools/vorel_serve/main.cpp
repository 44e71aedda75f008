/*
 * Entry point that passes argc and argv to vorel_serve_main and returns its status.
 */
#include "serve_main.h"

int main(int argc, char** argv) { return vorel_serve_main(argc, argv); }
