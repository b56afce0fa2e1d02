#include "ovra/client/records.h"

#include <utility>

namespace ovra_client {

void Conversation::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  o.field("id", id).field("members", members).field("messages", messages);
  o.finish();
}

ovra_json::Result<Conversation> Conversation::deserialize(const ovra_json::Value& v) {
  Conversation c;
  ovra_json::ObjectReader r("Conversation");
  r.required("id", c.id).required("members", c.members).required("messages", c.messages);
  return ovra_json::read_result(r.read(v), std::move(c));
}

StoredMessage StoredMessage::clone() const {
  StoredMessage m = *this;
  m.body = body.clone();
  return m;
}

Conversation Conversation::clone() const {
  Conversation c;
  c.id = id;
  c.members = members;
  c.messages.reserve(messages.size());
  for (const StoredMessage& m : messages) c.messages.push_back(m.clone());
  return c;
}

}  // namespace ovra_client
