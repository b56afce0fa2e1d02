#include "ovra/client/messaging/memory.h"

namespace ovra_client {
namespace {

struct MessagingMemory {
  std::map<std::string, LiveCall> calls;
  OpenedCopies opened;
};

// Made at the first use. The type is this file's own, so nothing else
// reaches the slot.
MessagingMemory& memory(Client& c) { return c.module_memory<MessagingMemory>(); }

}  // namespace

std::map<std::string, LiveCall>& live_calls(Client& c) { return memory(c).calls; }

OpenedCopies& opened_copies(Client& c) { return memory(c).opened; }

}  // namespace ovra_client
