// A tray stand-in for the quit signal's tests: watches the signal as the tray does, or sets it as the installer does.
//   quit_signal_peer watch NAME READY_FILE   writes READY_FILE once watching, ends with 0 when told to quit
//                                            (with 3 when nothing came within 60 seconds)
//   quit_signal_peer quit NAME WAIT_MS       quitEveryTray: ends with 0 on success, 1 otherwise
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "lifecycle/quit_signal.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "watch") {
    std::promise<void> told;
    auto quit = told.get_future();
    auto watch = kelvo::watchMachineQuit(argv[2], [&told] { told.set_value(); });
    if (!watch) return 2;
    if (std::FILE* ready = std::fopen(argv[3], "w")) std::fclose(ready);
    return quit.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? 0 : 3;
  }
  if (argc == 4 && std::string(argv[1]) == "quit") {
    auto done = kelvo::quitEveryTray(argv[2], std::chrono::milliseconds(std::atoi(argv[3])));
    if (!done) std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return done ? 0 : 1;
  }
  return 64;
}
