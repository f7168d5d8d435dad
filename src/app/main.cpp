#include <cstdlib>

#include "app/door.h"
#include "app/process.h"

int main(int argc, char** argv) {
  kromlet::prepareProcess();
  int code = kromlet::run(kromlet::currentProcess(argc, argv));
  if (code != 0) std::exit(code);
  return 0;
}
