// The config saver as the tests run it: the product's saver writing the file KELVO_TEST_CONFIG instead of
// the machine's agent.conf. Only test builds have this program.
#include <string>
#include <vector>

#include "enrollment/config_saver.h"
#include "foundation/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelvo::runConfigSaver(args, {kelvo::getEnv("KELVO_TEST_CONFIG")});
}
