/*
 * Passes the arguments to app_main and returns its result as exit code.
 */
#include "shell/startup.h"

int main(int argc, char** argv) { return tovra::shell::app_main(argc, argv); }
