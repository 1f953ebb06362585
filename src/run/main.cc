/*
 * Hands the run its arguments, less the program name, and TWNSWEEP.
 */
#include <cstdlib>

#include "run/driver.h"

int main(int argc, char** argv) {
  return twinsweep::RunTwinsweep(argc - 1, argv + 1, std::getenv("TWNSWEEP"));
}
