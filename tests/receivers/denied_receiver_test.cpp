// A PELM RF base that is plugged in but whose node this user may not open:
// the scan finds nothing, and standard error names the remedy instead of
// leaving the user to think no receiver is there. The scan runs in a child
// process as an unprivileged user, since root may open any node.
#include "receivers/middleware.h"
#include "tools/devbench/pelm_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(DeniedReceiver, ScanFindsNothingAndSaysWhatToDo) {
  // Forked, not re-run: the child sees the parent's folder, which the parent removes.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string pattern = (fs::temp_directory_path() / "qel-denied-XXXXXX").string();
  ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0755);
  const fs::path node = dir / "hidraw4";
  std::ofstream(node).put('\0');
  ::chmod(node.c_str(), 0600);  // root's, as a node is before the udev rule

  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        auto chip = std::make_shared<devbench::VirtualCp2110>(devbench::pelmBridgeIdentity());
        auto base = std::make_shared<devbench::PelmBase>(devbench::PelmBase::Properties{});
        chip->connect(base);
        base->attachTo(chip);
        devbench::attachAt(chip, node.string());
        QELHostMiddleware middleware;
        Json::Value reply = middleware.scan();
        std::_Exit(reply["status"].asString() == "notconnected" && middleware.m_pReceiver == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "No permission to open the USB receiver at .*/hidraw4\\. The udev rule 70-qelhost-receivers\\.rules");
  fs::remove_all(dir);
}

}  // namespace
