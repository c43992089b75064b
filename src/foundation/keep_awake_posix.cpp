// Keeping the PC awake, POSIX body: the terminal tray says so on its output, where its other news goes.
#include <cstdio>

#include "foundation/keep_awake.h"

namespace kelvo {

void systemAwake(bool on) {
  std::fputs(on ? "awake: on\n" : "awake: off\n", stdout);
  std::fflush(stdout);
}

}  // namespace kelvo
