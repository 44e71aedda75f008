/* Loads a model directory with default options and embeds every line of a
 * file in one call; prints "load S embed S" (wall seconds) and, given OUT,
 * writes the vectors there as raw float32. Only the C interface is used, so
 * bench/two_builds.sh can build it against any version of the library.
 * usage: embed_once MODEL_DIR TEXTS_FILE [OUT] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "vorel.h"
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
int main(int argc, char** argv) {
    if (argc < 3) { fprintf(stderr, "usage: embed_once MODEL_DIR TEXTS_FILE [OUT]\n"); return 2; }
    FILE* f = fopen(argv[2], "r");
    if (f == NULL) { perror(argv[2]); return 1; }
    char** texts = NULL; int n = 0, cap = 0; char line[1 << 16];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        if (n == cap) { cap = cap ? cap * 2 : 1024; texts = realloc(texts, cap * sizeof *texts); }
        texts[n++] = strdup(line);
    }
    fclose(f);
    vorel_text_options_t o = vorel_text_options_default();
    o.show_progress = 0;
    double t0 = now();
    vorel_text_embedding* h = NULL;
    if (vorel_text_embedding_create_from_path(argv[1], &o, &h) != VOREL_OK) { fprintf(stderr, "%s\n", vorel_last_error()); return 1; }
    double t1 = now();
    vorel_embeddings_t out = {0};
    if (vorel_text_embedding_embed(h, (const char**)texts, n, 0, &out) != VOREL_OK) { fprintf(stderr, "%s\n", vorel_last_error()); return 1; }
    double t2 = now();
    if (argc > 3) { FILE* o2 = fopen(argv[3], "wb"); fwrite(out.data, sizeof(float), (size_t)out.count * out.dim, o2); fclose(o2); }
    printf("load %.3f embed %.3f\n", t1 - t0, t2 - t1);
    vorel_embeddings_free(&out);
    vorel_text_embedding_free(h);
    return 0;
}
