/*
 * Runs the shared main with portrait requests accepted as well.
 */
#include "resolution-worker/WorkerMain.h"
#include "ProgramMain.h"

int main(int argc, char** argv) { return brannock::programMain(argc, argv, brannock::TiltwellMain, true); }
