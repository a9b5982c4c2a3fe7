/*
 * Process entry point that hands the arguments to run_program and returns its status.
 */
#include "server/entry.h"

int main(int argc, char** argv) { return zenlow::run_program(argc, argv); }
