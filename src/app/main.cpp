/*
 * Prepares the process first, then ends it with the run's code.
 */
#include "app/door.h"
#include "app/process.h"

int main(int argc, char** argv) {
  kromlet::prepareProcess();
  kromlet::endProcess(kromlet::run(kromlet::currentProcess(argc, argv)));
}
