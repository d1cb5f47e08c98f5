// quarvelle-headless: start-up, the main loop and the orderly end.
#pragma once

// Runs the driver; the return value is the process exit status.
int headless_main(int argc, char** argv);
