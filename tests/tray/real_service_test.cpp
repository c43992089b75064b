// Service control against the real service controller: a test service registered with Wine's own
// sc.exe, started, queried and stopped through the menu's service requests.
#include <gtest/gtest.h>

#include "foundation/command_runner.h"
#include "foundation/host.h"
#include "foundation/service_control.h"
#include "tray/tray_menu.h"
#include "tray_fakes.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

capturedRun controller(const std::vector<std::string>& args) { return runAndCapture("sc.exe", args, window::hidden); }

class realServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left over from an interrupted run, the service would be in the way of create.
    (void)controller({"stop", kServiceName});
    (void)controller({"delete", kServiceName});
    const std::string binary = joinPath(*executableDirectory(), "kelvo_test_service.exe");
    capturedRun created = controller({"create", kServiceName, "binPath=", binary});
    ASSERT_TRUE(created.status) << created.output;
  }
  void TearDown() override {
    (void)controller({"stop", kServiceName});
    capturedRun deleted = controller({"delete", kServiceName});
    EXPECT_TRUE(deleted.status) << deleted.output;
  }
  trayApp app{"unused.conf"};
};

TEST_F(realServiceTest, startQueryStop) {
  EXPECT_EQ(serviceStatus(), "service: stopped");

  ASSERT_TRUE(runServiceRequest(app, "start")) << app.lastErrInfo();
  EXPECT_EQ(app.lastErrInfo(), "service start ok");
  // The controller only asks the service to start; it reports RUNNING a moment later.
  EXPECT_TRUE(eventually([] { return serviceStatus() == "service: running"; }, 60s));

  ASSERT_TRUE(runServiceRequest(app, "stop")) << app.lastErrInfo();
  EXPECT_EQ(app.lastErrInfo(), "service stop ok");
  EXPECT_TRUE(eventually([] { return serviceStatus() == "service: stopped"; }, 60s));

  // Stopping a stopped service is refused by the controller. Wine's sc.exe ends a refused request
  // with exit status 1 and no text, Windows' with the error code and its message (as the fixtures
  // of the stand-in tests show); the form of the failure is the same.
  Status again = runServiceRequest(app, "stop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("service stop failed: exit status ", 0), 0u) << again.error().text();
  EXPECT_EQ(app.lastErrInfo(), again.error().text());
}

TEST_F(realServiceTest, deletedServiceIsNotInstalled) {
  capturedRun deleted = controller({"delete", kServiceName});
  ASSERT_TRUE(deleted.status) << deleted.output;
  EXPECT_EQ(serviceStatus(), "service: not installed");
  Status start = runServiceRequest(app, "start");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text().rfind("service start failed: exit status ", 0), 0u) << start.error().text();
  // Back for TearDown's delete.
  ASSERT_TRUE(
      controller({"create", kServiceName, "binPath=", joinPath(*executableDirectory(), "kelvo_test_service.exe")})
          .status);
}

}  // namespace
}  // namespace kelvo
