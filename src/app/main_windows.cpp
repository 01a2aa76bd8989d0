// The Windows entry point. The arguments arrive as UTF-16 (wmain, linked with
// -municode): the narrow main would get them in the ANSI code page, where a
// name outside it is already lost.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/commands.hpp"
#include "base/win32.hpp"

int wmain(int argc, wchar_t** argv) {
  // Text mode would turn every "\n" the program prints into "\r\n"; scripts
  // and the service manager read these texts as the Linux build writes them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  corvane::app::Args args;
  for (int i = 1; i < argc; ++i) args.push_back(corvane::Narrow(argv[i]));
  return corvane::app::Main(args);
}
