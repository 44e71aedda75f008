/* A program outside the project: embeds its arguments with the model directory
 * given first and prints one JSON array per text. */
#include <stdio.h>
#include <vorel.h>

/* Exits with 2 when there are too few arguments and with 1 when loading or embedding fails,
   printing the status message and the library's last error. */
int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MODEL_DIR TEXT...\n", argv[0]);
        return 2;
    }
    vorel_text_options_t options = vorel_text_options_default();
    options.offline = 1;
    vorel_text_embedding* model = NULL;
    vorel_status_t status = vorel_text_embedding_create_from_path(argv[1], &options, &model);
    if (status != VOREL_OK) {
        fprintf(stderr, "%s: %s\n", vorel_status_message(status), vorel_last_error());
        return 1;
    }
    vorel_embeddings_t out = {0};
    /* All texts from argv[2] on go in one call, so out holds argc - 2 rows of out.dim floats, with
       row i starting at i * dim. %.9g prints enough digits to recover each float. */
    status = vorel_text_embedding_embed(model, (const char**)(argv + 2), argc - 2, 0, &out);
    if (status != VOREL_OK) {
        fprintf(stderr, "%s: %s\n", vorel_status_message(status), vorel_last_error());
        vorel_text_embedding_free(model);
        return 1;
    }
    for (int i = 0; i < out.count; ++i) {
        for (int j = 0; j < out.dim; ++j) printf("%s%.9g", j ? ", " : "[", out.data[(size_t)i * out.dim + j]);
        printf("]\n");
    }
    vorel_embeddings_free(&out);
    vorel_text_embedding_free(model);
    return 0;
}
