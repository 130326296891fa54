/*
 * Answers a tool's --help and --version the same way for every tool, and gives single-operand
 * tools their start: help wins over version, and a missing operand prints the usage to standard
 * error.
 */
#include "imgcore/cli.h"

#include <cstdio>
#include <cstring>

#ifndef PK_VERSION
#error "PK_VERSION is set by lib/imgcore/CMakeLists.txt"
#endif

bool asked_for(int argc, char **argv, const char *option)
{
    for (int i = 1; i < argc; i++) {
        // Arguments after "--" are operands, so a file named "--help" there is not taken as the
        // option.
        if (strcmp(argv[i], "--") == 0)
            return false;
        if (strcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

void print_version(const char *tool)
{
    printf("%s (platekit) %s\n", tool, PK_VERSION);
}

bool answered_help_or_version(int argc, char **argv, const char *tool,
                              void (*print_usage)(FILE *to))
{
    if (asked_for(argc, argv, "--help")) {
        print_usage(stdout);
        return true;
    }
    if (asked_for(argc, argv, "--version")) {
        print_version(tool);
        return true;
    }
    return false;
}

int start_single_operand(int argc, char **argv, const char *tool, void (*print_usage)(FILE *to),
                         int missing_status)
{
    if (answered_help_or_version(argc, argv, tool, print_usage))
        return 0;
    // No argument at all is the missing operand.
    if (argc < 2) {
        print_usage(stderr);
        return missing_status;
    }
    return -1;
}
