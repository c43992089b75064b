// Test helper for the balloon screenshot: the Win32 tray shell with the tray's icon, which shows one
// notification once the file GO exists and quits once the file QUIT exists.
//   balloon_demo GO QUIT
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tray/tray_icon.h"
#include "tray/tray_shell_win.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  const std::filesystem::path go = argv[1], quit = argv[2];
  LocalFree(argv);

  kelvo::win32TrayShell shell;
  std::thread watcher;
  auto ran = shell.run(
      [&] {
        if (auto icon = kelvo::loadIconBytes(); !icon.empty()) shell.setIcon(icon);
        shell.setTooltip("Kelvo Backup Agent");
        watcher = std::thread([&] {
          auto wait = [](const std::filesystem::path& file) {
            for (int i = 0; i < 600 && !std::filesystem::exists(file); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
          };
          wait(go);
          shell.notify("Recovery media created",
                       "Disk 1 \u2013 SanDisk Ultra (28.6 GB) is ready to start a computer from.",
                       kelvo::notifyKind::info);
          wait(quit);
          shell.quit();
        });
      },
      [] {});
  if (watcher.joinable()) watcher.join();
  return ran ? 0 : 1;
}
