// Saves two complete records into agent.conf in turn until it is killed (the crash-safety test).
// Usage: config_saver PATH READY_MARKER [in-place]; the marker is created after the first save.
// "in-place" refuses every replace, so that each save rewrites the file in place.
#include <cstdio>
#include <fstream>
#include <string>

#include "config_saver_records.h"
#include "foundation/file_replace.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: config_saver PATH READY_MARKER [in-place]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string marker = argv[2];
  if (argc > 3 && std::string(argv[3]) == "in-place") kelvo::refuseReplaceForTesting(true);
  const kelvo::agentConfig records[] = {kelvo::testing::saverRecordB(), kelvo::testing::saverRecordA()};
  for (unsigned long round = 0;; ++round) {
    if (auto saved = kelvo::saveConfig(path, records[round % 2]); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().text().c_str());
      return 1;
    }
    if (round == 0) std::ofstream(marker) << "ready";
  }
}
