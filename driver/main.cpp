#include "headless.h"
#include "qvsys/std_streams.h"

// Descriptors 0, 1 and 2 open before any initialiser of this program or of its libraries runs.
QV_OPEN_CLOSED_STANDARD_STREAMS_FIRST();

int main(int argc, char** argv) { return headless_main(argc, argv); }
