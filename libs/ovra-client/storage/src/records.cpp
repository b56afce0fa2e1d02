#include "ovra/client/records.h"

#include <utility>

namespace ovra_client {

using ovra_json::ObjectReader;
using ovra_json::ObjectWriter;
using ovra_json::Result;
using ovra_json::Value;
using ovra_json::Writer;

// ----- Contact -------------------------------------------------------------------

void Contact::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("account_id", account_id)
      .field("username", username)
      .field("display_name", display_name)
      .field("pin", pin)
      .field("state", state)
      .field("events", events)
      .field("added_at", added_at);
  o.finish();
}

Result<Contact> Contact::deserialize(const Value& v) {
  Contact c;
  ObjectReader r("Contact");
  r.required("account_id", c.account_id)
      .required("username", c.username)
      .optional("display_name", c.display_name)
      .optional("pin", c.pin)
      .required("state", c.state)
      .required("events", c.events)
      .required("added_at", c.added_at);
  return ovra_json::read_result(r.read(v), std::move(c));
}

// ----- StoredMessage ---------------------------------------------------------------

void StoredMessage::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("body", body)
      .field("from_account", from_account)
      .field("from_device", from_device)
      .field("outgoing", outgoing)
      .field("server_id", server_id)
      .field("sender_state", sender_state)
      .field("at", at)
      .field("read_at", read_at)
      .field("expired", expired)
      .field("plenked_total", plenked_total)
      .field("plenked_revealed", plenked_revealed)
      .field("suite", suite)
      .field("notice", notice);
  o.finish();
}

Result<StoredMessage> StoredMessage::deserialize(const Value& v) {
  StoredMessage m;
  ObjectReader r("StoredMessage");
  r.required("body", m.body)
      .required("from_account", m.from_account)
      .required("from_device", m.from_device)
      .required("outgoing", m.outgoing)
      .optional("server_id", m.server_id)
      .required("sender_state", m.sender_state)
      .required("at", m.at)
      .optional("read_at", m.read_at)
      .defaulted("expired", m.expired)
      .defaulted("plenked_total", m.plenked_total)
      .defaulted("plenked_revealed", m.plenked_revealed)
      .defaulted("suite", m.suite)
      .optional("notice", m.notice);
  return ovra_json::read_result(r.read(v), std::move(m));
}

StoredMessage StoredMessage::clone() const {
  StoredMessage m = *this;
  m.body = body.clone();
  return m;
}

// ----- Conversation ----------------------------------------------------------------

void Conversation::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("id", id).field("members", members).field("messages", messages);
  o.finish();
}

Result<Conversation> Conversation::deserialize(const Value& v) {
  Conversation c;
  ObjectReader r("Conversation");
  r.required("id", c.id).required("members", c.members).required("messages", c.messages);
  return ovra_json::read_result(r.read(v), std::move(c));
}

Conversation Conversation::clone() const {
  Conversation c;
  c.id = id;
  c.members = members;
  c.messages.reserve(messages.size());
  for (const StoredMessage& m : messages) c.messages.push_back(m.clone());
  return c;
}

// ----- VaultItem ---------------------------------------------------------------------

void VaultItem::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("id", id)
      .field("name", name)
      .field("folder", folder)
      .field("tags", tags)
      .field("favorite", favorite)
      .field("size", size)
      .field("mime", mime)
      .field("added", added)
      .field("accessed", accessed)
      .field("file", file);
  o.finish();
}

Result<VaultItem> VaultItem::deserialize(const Value& v) {
  VaultItem i;
  ObjectReader r("VaultItem");
  r.required("id", i.id)
      .required("name", i.name)
      .required("folder", i.folder)
      .required("tags", i.tags)
      .required("favorite", i.favorite)
      .required("size", i.size)
      .optional("mime", i.mime)
      .required("added", i.added)
      .required("accessed", i.accessed)
      .required("file", i.file);
  return ovra_json::read_result(r.read(v), std::move(i));
}

// ----- SecurityEvent -------------------------------------------------------------------

void SecurityEvent::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("at", at).field("kind", kind).field("detail", detail);
  o.finish();
}

Result<SecurityEvent> SecurityEvent::deserialize(const Value& v) {
  SecurityEvent e;
  ObjectReader r("SecurityEvent");
  r.required("at", e.at).required("kind", e.kind).required("detail", e.detail);
  return ovra_json::read_result(r.read(v), std::move(e));
}

}  // namespace ovra_client
