// The programs' command line: no arguments, but --help (-h) and --version.
#pragma once

#include <cstdio>
#include <cstring>

#include "common/environment_help.h"
#include "zavik_version.h"

// What answer_arguments returns when the program is to go on.
inline constexpr int no_arguments = -1;

// Answers --help (-h) and --version on standard output, status 0; any other
// argument, or one more, gets a usage error on standard error, status 2.
// Either way before anything is opened.  The usage and version lines name
// the program as it was started (client, or zavik-client once installed).
inline int answer_arguments(int argc, char** argv, const char* description) {
    if (argc < 2) return no_arguments;
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc == 2 && help) {
        std::printf("Usage: %s [--help | --version]\n\n", name);
        std::fputs(description, stdout);
        std::fputs("\n  -h, --help     this text\n  --version      the version\n\n", stdout);
        std::fputs(environment_help, stdout);
        return 0;
    }
    if (argc == 2 && version) {
        std::printf("%s (zavik) %s\n", name, ZAVIK_VERSION);
        return 0;
    }
    const char* not_understood = help || version ? argv[2] : argv[1];
    std::fprintf(stderr,
                 "%s: '%s' is not understood: the program takes no arguments\n"
                 "Usage: %s [--help | --version]   (%s --help says what it does)\n",
                 name, not_understood, name, name);
    return 2;
}
