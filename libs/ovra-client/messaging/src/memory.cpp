#include "ovra/client/messaging/memory.h"

#include <memory>

namespace ovra_client {
namespace {

struct MessagingMemory {
  std::map<std::string, LiveCall> calls;
  OpenedCopies opened;
};

// Made at the first use; messaging is the only module that fills the slot.
MessagingMemory& memory(Client& c) {
  std::shared_ptr<void>& slot = c.upper_memory();
  if (!slot) slot = std::make_shared<MessagingMemory>();
  return *static_cast<MessagingMemory*>(slot.get());
}

}  // namespace

std::map<std::string, LiveCall>& live_calls(Client& c) { return memory(c).calls; }

OpenedCopies& opened_copies(Client& c) { return memory(c).opened; }

}  // namespace ovra_client
