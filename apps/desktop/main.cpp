/*
 * Passes the command line to host::run and returns its exit status.
 */
#include "corvane_desktop/host/front_doors.hpp"

int main(int argc, char** argv) { return corvane_desktop::host::run(argc, argv); }
