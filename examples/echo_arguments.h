/* The echo pair's command line: one loss rate, a whole percentage from 0 to
 * 100, or --help (-h), or --version. */
#ifndef ECHO_ARGUMENTS_H
#define ECHO_ARGUMENTS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zavik_version.h>

/* What echo_arguments returns when the program is to go on. */
#define ECHO_GO_ON (-1)

/* text as a whole percentage from 0 to 100, or -1. */
static int whole_percentage(const char* text) {
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 3 || text[digits] != '\0') return -1;
    int value = atoi(text);
    return value <= 100 ? value : -1;
}

/* Sets *loss_percent (-1 without an argument: the core's own rate) and
 * returns ECHO_GO_ON; or answers --help and --version (status 0), or
 * anything else with a usage error on standard error (status 2), before
 * anything is opened. */
static int echo_arguments(int argc, char** argv, const char* name, const char* description, int* loss_percent) {
    *loss_percent = -1;
    if (argc < 2) return ECHO_GO_ON;
    int help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    int version = strcmp(argv[1], "--version") == 0;
    int rate = whole_percentage(argv[1]);
    if (argc == 2 && help) {
        printf("Usage: %s [LOSS_PERCENT | --help | --version]\n\n%s\n", name, description);
        fputs("  -h, --help     this text\n  --version      the version\n", stdout);
        return 0;
    }
    if (argc == 2 && version) {
        printf("%s (zavik) %s\n", name, ZAVIK_VERSION);
        return 0;
    }
    if (argc == 2 && rate >= 0) {
        *loss_percent = rate;
        return ECHO_GO_ON;
    }
    fprintf(stderr, "%s: '%s' is not understood: the one argument is a loss rate, a whole percentage from 0 to 100\n",
            name, help || version || rate >= 0 ? argv[2] : argv[1]);
    fprintf(stderr, "Usage: %s [LOSS_PERCENT | --help | --version]   (%s --help says what it does)\n", name, name);
    return 2;
}

#endif
