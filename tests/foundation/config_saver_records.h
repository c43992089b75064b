// The two complete records the crash-safety test's saver writes in turn.
#pragma once

#include <string>

#include "foundation/agent_config.h"

namespace kelvo::testing {

inline agentConfig saverRecordA() {
  return {"https://accounts.kelvo.example/modules/addons/cloudstorage/api",
          "5b0c2f4e-8d1a-4f6b-9c3e-7a2d1e0f4b6c",
          "c7e1a9d3-2b4f-4e8a-a1c6-3d5f7b9e2a4c",
          "OFFICE-PC",
          "1201",
          "17",
          "token-a",
          "",
          "",
          ""};
}

// Longer than a page in every field, so that a file cut short anywhere differs from both records.
inline agentConfig saverRecordB() {
  auto longText = [](char c) { return std::string(5000, c); };
  return {"https://api.example.test/" + longText('p'),
          "0f9e8d7c-6b5a-4948-8776-655443322110",
          "11111111-2222-4333-8444-555555555555",
          "SECOND-PC " + longText('n'),
          longText('c'),
          "4711",
          "token-b\n" + longText('t') + "\n",
          longText('e'),
          "someone@example.test",
          " pass " + longText('w')};
}

}  // namespace kelvo::testing
