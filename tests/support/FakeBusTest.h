// A test whose port code talks to the recording bus of FakeBus.h, fresh for
// every test.
#pragma once

#include <gtest/gtest.h>

#include "support/FakeBus.h"

class FakeBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::Reset();
    table = fakebus::Table();
  }
  BusFunctions table;
};
