// What every tool answers alike on its command line.
//
//   asked_for                 whether an argument before "--" is exactly this long option
//   print_version             "<tool> (platekit) <version>" on standard output
//   answered_help_or_version  --help and --version answered, wherever they are typed
//   start_single_operand      the same, and the usage for a missing operand
#pragma once

#include <cstdio>

// True when one of argv[1..argc-1] before a "--" is exactly `option`.
bool asked_for(int argc, char **argv, const char *option);

// One line naming the tool and the suite's version, on standard output.
void print_version(const char *tool);

// With "--help" among the arguments prints the tool's usage on standard
// output, with "--version" its version line (--help wins), and returns
// true: the tool then ends with status 0. Otherwise prints nothing and
// returns false. A tool calls it before reading its own options.
bool answered_help_or_version(int argc, char **argv, const char *tool,
                              void (*print_usage)(FILE *to));

// The start of a tool that takes one operand and no options: --help and
// --version are answered (returns 0), and without an operand the usage goes
// to standard error (returns missing_status). Returns -1 when the run goes
// on with argv[1].
int start_single_operand(int argc, char **argv, const char *tool, void (*print_usage)(FILE *to),
                         int missing_status);
