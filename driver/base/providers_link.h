// What the driver uses of the TeX file providers (see README.txt).
#pragma once

bool texlive_available();
bool tectonic_available();
void print_backtrace();
