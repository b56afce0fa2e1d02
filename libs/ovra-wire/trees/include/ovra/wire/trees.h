// The wire records as nlohmann value trees, for the local account server,
// whose answers are built as trees, and for tests that build or inspect a
// body by hand. The client itself writes its bodies with to_body
// (request_body.h) and never goes through a tree.
//
// A record's tree is its written text read back: objects order their
// members by key, an absent optional member is null.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovra/json/members.h"
#include "ovra/json/write.h"
#include "ovra/wire/request_body.h"

namespace ovra_client {

template <class R>
  requires ovra_json::Described<R> || ovra_json::Writable<R>
nlohmann::json to_tree(const R& record) {
  const ovra_crypto::SecretBytes text = ovra_json::to_bytes(record);
  return nlohmann::json::parse(text.bytes().begin(), text.bytes().end());
}

template <ovra_json::Described R>
nlohmann::json to_tree(const std::vector<R>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const R& r : records) list.push_back(to_tree(r));
  return list;
}

// The compact text of one record as its tree would be written (members in
// byte-wise key order), without the tree: an answer is not written, read
// back and written again.
template <ovra_json::Described R>
std::string to_text(const R& record) {
  ovra_json::Writer w;
  ovra_json::write_record(w, record, ovra_json::KeyOrder::Sorted);
  const ovra_crypto::SecretBytes text = w.take();
  return std::string(text.bytes().begin(), text.bytes().end());
}

// The compact text of a list of records as its tree would be written
// (members in byte-wise key order), written straight from the records
// without building the tree: an answer with many long texts (queued
// envelopes) is neither copied into a tree nor read back. A text member that
// is not UTF-8 is written with its bad bytes replaced, as a tree's text is.
template <ovra_json::Described R>
std::string to_text(const std::vector<R>& records) {
  ovra_json::Writer w;
  w.raw("[");
  bool first = true;
  for (const R& r : records) {
    if (!first) w.raw(",");
    first = false;
    ovra_json::write_record(w, r, ovra_json::KeyOrder::Sorted);
  }
  w.raw("]");
  const ovra_crypto::SecretBytes text = w.take();
  return std::string(text.bytes().begin(), text.bytes().end());
}

// The compact text of a tree built by hand as a request body; a tree holding
// a text that is not UTF-8 gives RequestBody::unwritable().
RequestBody to_body(const nlohmann::json& tree);

}  // namespace ovra_client
