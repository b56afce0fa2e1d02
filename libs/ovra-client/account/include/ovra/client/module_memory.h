// ModuleMemory: what the modules above the account module keep in an
// unlocked client's memory and nowhere else (messaging's live calls and
// opened copies), one slot per type.
//
// A module declares its own type for what it keeps, in its own sources, and
// reaches the slot of that type with slot<T>(): the type is the key, so a
// module gets back exactly the type it put there, and one that cannot name
// the type cannot reach the slot. This module never names those types, so
// every link still goes downward. A slot is made (default-constructed) at
// its first use, is never saved, and is released with the ModuleMemory,
// that is with the client (Client::module_memory): nothing in it outlives
// the unlocked profile.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace ovra_client {

class ModuleMemory {
 public:
  // The slot of type T: made at the first call for T, the same object at
  // every later one (a reference stays valid while the ModuleMemory lives,
  // whatever other slots are made). When making it throws (allocation or
  // T's constructor), nothing is made and the exception passes through.
  template <class T>
  T& slot();

 private:
  struct Held {
    virtual ~Held() = default;
  };
  template <class T>
  struct Of final : Held {
    T value{};
  };

  std::map<std::type_index, std::unique_ptr<Held>> slots_;
};

template <class T>
T& ModuleMemory::slot() {
  const std::type_index key(typeid(T));
  auto it = slots_.lower_bound(key);
  if (it == slots_.end() || it->first != key) it = slots_.emplace_hint(it, key, std::make_unique<Of<T>>());
  // Only slot<T> fills the entry keyed by T, and always with an Of<T>.
  return static_cast<Of<T>&>(*it->second).value;
}

}  // namespace ovra_client
