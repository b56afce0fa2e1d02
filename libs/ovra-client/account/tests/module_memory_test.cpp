// What the modules above keep in the client's memory: one slot per type,
// made once, kept in place, released with the client.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "client_access.h"
#include "ovra/client/client.h"
#include "ovra/client/module_memory.h"
#include "storage_support.h"

namespace {

using namespace ovra_client;

struct Calls {
  int live = 0;
};
struct Copies {
  int live = 0;
};

// Counts the objects of its type alive, so that a test sees them released.
struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// Throws from its constructor while `refuse` is set.
struct Refusing {
  static inline bool refuse = true;
  int made = 1;
  Refusing() {
    if (refuse) throw std::runtime_error("refused");
  }
};

TEST(ModuleMemory, EachTypeHasItsOwnSlotMadeOnce) {
  ModuleMemory m;
  Calls& calls = m.slot<Calls>();
  calls.live = 3;
  Copies& copies = m.slot<Copies>();
  EXPECT_EQ(copies.live, 0);  // made fresh, not the Calls slot
  copies.live = 5;
  EXPECT_EQ(&m.slot<Calls>(), &calls);  // the same object, where it was
  EXPECT_EQ(m.slot<Calls>().live, 3);
  EXPECT_EQ(&m.slot<Copies>(), &copies);
  EXPECT_EQ(m.slot<Copies>().live, 5);
}

TEST(ModuleMemory, SlotsGoWithTheMemory) {
  Counted::alive = 0;
  {
    ModuleMemory m;
    m.slot<Counted>();
    m.slot<Counted>();
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(ModuleMemory, AFailedMakingLeavesNoSlot) {
  ModuleMemory m;
  Refusing::refuse = true;
  EXPECT_THROW(m.slot<Refusing>(), std::runtime_error);
  Refusing::refuse = false;
  EXPECT_EQ(m.slot<Refusing>().made, 1);  // made now, not an empty entry left behind
}

TEST(ModuleMemory, TheClientMakesItAtFirstUseAndReleasesIt) {
  storage_test::TempDir t;
  auto api = Api::create("https://accounts.example.org");
  ASSERT_TRUE(api) << api.error();
  Client c = account_test::assemble(t.path(), storage_test::memory_keystore(), State{}, std::move(*api));
  EXPECT_EQ(ClientTestAccess::upper_memory(c), nullptr);
  Counted::alive = 0;
  c.module_memory<Calls>().live = 2;
  c.module_memory<Counted>();
  EXPECT_NE(ClientTestAccess::upper_memory(c), nullptr);
  {
    Client moved = std::move(c);
    EXPECT_EQ(moved.module_memory<Calls>().live, 2);  // it moves with the client
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
