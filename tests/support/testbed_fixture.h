// A fresh test bed for every test. Each error the test bed recorded (a
// misuse of its services) fails the test in TearDown, unless the test took
// it on purpose with TakeErrors().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/uefi/testbed.h"

class TestBedTest : public ::testing::Test {
 protected:
  void SetUp() override { bed = std::make_unique<sim::TestBed>(Options()); }

  void TearDown() override {
    if (bed == nullptr) return;
    for (const std::string& error : bed->Errors()) ADD_FAILURE() << "test bed error: " << error;
    bed.reset();
  }

  // Options of the test bed; a fixture derived from this one may override.
  virtual sim::TestBedOptions Options() const { return {}; }

  sim::TestBed& Bed() { return *bed; }

  // The errors recorded so far, which then no longer fail the test.
  std::vector<std::string> TakeErrors() { return bed->TakeErrors(); }

  std::unique_ptr<sim::TestBed> bed;
};
