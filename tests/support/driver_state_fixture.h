// A test bed in which each test starts with a freshly loaded driver's
// module state, and must leave no pool and no open file behind once the
// module table has released that state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "console/file_access.h"
#include "console/log.h"
#include "core/module_state.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"

class DriverStateTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ResetModuleStates();
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    ResetModuleStates();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    EXPECT_EQ(Bed().fs().OpenFileCount(), 0u) << "file left open";
    TestBedTest::TearDown();
  }

  bool Exists(const std::string& name) { return Bed().fs().HostFileExists(name); }
  std::string Read(const std::string& name) { return Bed().fs().ReadHostFile(name); }
  void Write(const std::string& name, const std::string& bytes) {
    Bed().fs().WriteHostFile(name, bytes);
  }

 private:
  size_t poolBefore_ = 0;
};
