// Posting envelopes: batches of at most 1,000 targets, and one envelope per
// 1,024 recipients for longer recipient lists.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_profile.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/envelope/stream.h"
#include "ovra/identity/b64.h"

namespace {

using namespace ovra_client;
using namespace messaging_test;

// A loopback server that records every POST to "/api/v1/messages" and
// answers with its number.
class PostRecorder {
 public:
  PostRecorder() {
    // Handlers run on the server's own threads, so each access to `bodies_` takes `mu_`.
    server_.Post("/api/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(nlohmann::json::parse(req.body));
      // The number is taken after the body is stored, so the first post is answered "m1", not
      // "m0".
      res.set_content(nlohmann::json{{"message_id", "m" + std::to_string(bodies_.size())}}.dump(), "application/json");
    });
    // Binding here rather than in the thread means `port_` is set before the constructor returns
    // and `address()` can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~PostRecorder() {
    // `stop()` makes `listen_after_bind()` return; without it the join would wait forever, and
    // destroying an unjoined thread would terminate the process.
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can inspect it while the server still runs.
  std::vector<nlohmann::json> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
};

// The device number is the target's position in the list, which lets a test tell from a posted
// body where the list was cut.
std::vector<To> targets(std::size_t n) {
  std::vector<To> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(To{kBob, "device-" + std::to_string(i)});
  return out;
}

// Reads only the head of the base64 text under the client's policy, so no recipient's secret key
// is needed to count the stanzas.
std::size_t stanzas(const Client& c, const std::string& envelope_text) {
  auto bytes = ovra_identity::b64::dec(envelope_text);
  EXPECT_TRUE(bytes);
  ovra_envelope::SpanSource src(*bytes);
  auto head = ovra_envelope::format::read_head(src, c.policy());
  EXPECT_TRUE(head);
  return head ? head->stanzas.size() : 0;
}

TEST(PostEnvelope, BatchesOfAThousandWithTheFirstAnswer) {
  PostRecorder rec;
  LocalProfile p(rec.address());
  const std::vector<std::uint8_t> env{1, 2, 3};
  auto none = post_envelope_waking(p.client(), {}, env, std::nullopt, "message");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "invalid input: no recipients");
  EXPECT_TRUE(rec.bodies().empty());

  const auto t = targets(2500);
  auto answer = post_envelope_waking(p.client(), t, env, 1234, "sync");
  ASSERT_TRUE(answer) << answer.error();
  const auto bodies = rec.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::size_t sizes[] = {1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[i]["to"].size(), sizes[i]);
    // "AQID" is the base64 of the bytes 1, 2, 3: each batch carries the same whole envelope.
    EXPECT_EQ(bodies[i]["envelope"], "AQID");
    EXPECT_EQ(bodies[i]["expires_at"], 1234);
    EXPECT_EQ(bodies[i]["wake"], "sync");
  }
  // Two full batches hold devices 0 to 1999, so index 499 of the third is 2000 + 499 = 2499.
  EXPECT_EQ(bodies[2]["to"][499]["device_id"], "device-2499");
  ASSERT_EQ(answer->kind(), ovra_json::Value::Kind::Object);
  // Three ids were handed out, and the caller gets the one from the first batch.
  EXPECT_EQ(answer->object()[0].value.string(), "m1");
}

TEST(SealAndPost, OneEnvelopePerThousandAndTwentyFourRecipients) {
  PostRecorder rec;
  LocalProfile p(rec.address());
  MessageTargets to;
  auto key = ovra_crypto::KemSecretKey::generate(1);
  ASSERT_TRUE(key);
  const ovra_crypto::KemPublicKey pk = key->public_key();
  to.targets = targets(1030);
  // All recipients share one public key, since the test counts stanzas and opens none of them.
  to.recipients.assign(1030, ovra_envelope::Recipient{pk});
  const std::vector<std::uint8_t> plain{'h', 'i'};
  auto answer = seal_and_post(p.client(), to, plain, 1, std::nullopt, "message");
  ASSERT_TRUE(answer) << answer.error();
  const auto bodies = rec.bodies();
  ASSERT_EQ(bodies.size(), 3u);  // 1,024 recipients in two posts, then 6
  EXPECT_EQ(bodies[0]["to"].size(), 1000u);
  EXPECT_EQ(bodies[1]["to"].size(), 24u);
  EXPECT_EQ(bodies[2]["to"].size(), 6u);
  EXPECT_EQ(bodies[0]["envelope"], bodies[1]["envelope"]);
  // The last 6 recipients get an envelope sealed separately, so its text differs from the one the
  // first two posts share.
  EXPECT_NE(bodies[1]["envelope"], bodies[2]["envelope"]);
  EXPECT_EQ(stanzas(p.client(), bodies[0]["envelope"]), 1024u);
  EXPECT_EQ(stanzas(p.client(), bodies[2]["envelope"]), 6u);
  EXPECT_EQ(bodies[1]["to"][23]["device_id"], "device-1023");
  EXPECT_EQ(bodies[2]["to"][0]["device_id"], "device-1024");

  // Sealing for an empty recipient list is an envelope error, unlike the invalid input that
  // posting to no targets gives.
  auto empty = seal_small(p.client(), 3, {}, plain);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ClientError::Kind::Envelope);
}

}  // namespace
