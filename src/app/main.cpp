#include <cstdlib>

#include "app/door.h"
#include "app/door32.h"

int main(int argc, char** argv) {
  kromlet::prepareProcess();
  std::vector<std::string> args = kromlet::processArguments(argc, argv);
  kromlet::setProcessArgs(args);
  int code = kromlet::run(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (code != 0) std::exit(code);
  return 0;
}
