#pragma once

#include <cstdio>

// Prints the version line and the catalogues of the given kinds as text tables.
void print_version(std::FILE* out);
// kind < 0 prints all four catalogues.
int print_catalogues(std::FILE* out, int kind);
// Rows of one catalogue (kind 0 text, 1 sparse, 2 image, 3 reranker).
int catalogue_size(int kind);
