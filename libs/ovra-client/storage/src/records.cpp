/*
 * Copies records explicitly: a conversation is rebuilt message by message, and each message's body
 * goes through its own clone().
 */
#include "ovra/client/records.h"

#include <utility>

namespace ovra_client {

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
