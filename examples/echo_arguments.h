/* The echo pair's command line: one loss rate, a whole percentage from 0 to
 * 100, or --help (-h), or --version. */
#ifndef ECHO_ARGUMENTS_H
#define ECHO_ARGUMENTS_H

#include <stdio.h>
#include <string.h>
#include <zavik_version.h>

/* What echo_arguments returns when the program is to go on. */
#define ECHO_GO_ON (-1)

/* Sets *loss_percent (-1 without an argument: the core's own rate) and
 * returns ECHO_GO_ON; or
 * answers --help and --version (status 0), or anything else with a usage
 * error on standard error (status 2), before anything is opened. */
static int echo_arguments(int argc, char** argv, const char* name, const char* description, int* loss_percent) {
    *loss_percent = -1;
    if (argc < 2) return ECHO_GO_ON;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s [LOSS_PERCENT]\n\n%s\n  -h, --help     this text\n  --version      the version\n", name,
               description);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s (zavik) %s\n", name, ZAVIK_VERSION);
        return 0;
    }
    const char* rate = argv[1];
    size_t digits = strspn(rate, "0123456789");
    int value = 0;
    for (size_t i = 0; i < digits && i < 4; ++i) value = value * 10 + (rate[i] - '0');
    if (argc == 2 && digits > 0 && digits <= 3 && rate[digits] == '\0' && value <= 100) {
        *loss_percent = value;
        return ECHO_GO_ON;
    }
    fprintf(stderr, "%s: '%s' is not understood: the one argument is a loss rate, a whole percentage from 0 to 100\n",
            name, argc == 2 ? rate : argv[2]);
    fprintf(stderr, "Usage: %s [LOSS_PERCENT]   (%s --help says what it does)\n", name, name);
    return 2;
}

#endif
