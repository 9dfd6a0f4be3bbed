/*
 * Hands the command line to zelnor::cli and returns its result as the exit status.
 */
#include "app/cli/cli.h"

int main(int argc, char** argv) { return zelnor::cli(argc, argv); }
