// The client error's display texts and the clock's edges.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ovra/client/clock.h"
#include "ovra/client/error.h"

namespace {

using ovra_client::ClientError;
using Kind = ClientError::Kind;

// Checks kind, numeric value and display text together. For the three wrapped errors the expected
// text is the wrapped error's own, since to_string passes it on without a prefix.
TEST(ClientErrorText, EachKindShowsItsFixedText) {
  const ovra_crypto::CryptoError crypto = ovra_crypto::CryptoError::unsupported_suite(4);
  const ovra_identity::IdentityError identity = ovra_identity::IdentityError::log_invalid("chain");
  const ovra_envelope::EnvelopeError envelope = ovra_envelope::EnvelopeError::not_recipient();
  struct Row {
    ClientError error;
    Kind kind;
    std::string text;
  };
  // The order matters: a row's index is compared with the numeric value of its kind, so a row for
  // a new kind must stand at that kind's place.
  const std::vector<Row> rows = {
      {ClientError::server(404, "unknown"), Kind::Server, "server error 404: unknown"},
      {ClientError::network("bad challenge"), Kind::Network, "network: bad challenge"},
      {crypto, Kind::Crypto, crypto.to_string()},
      {envelope, Kind::Envelope, envelope.to_string()},
      {identity, Kind::Identity, identity.to_string()},
      {ClientError::contact_changed("own account"), Kind::ContactChanged,
       "contact own account requires re-verification before sending"},
      {ClientError::not_manager(), Kind::NotManager, "this device is not a manager device"},
      {ClientError::keystore_locked(), Kind::KeystoreLocked, "keystore locked or passphrase incorrect"},
      {ClientError::invalid_input(""), Kind::InvalidInput, "invalid input: "},
      {ClientError::not_found("message"), Kind::NotFound, "not found: message"},
      {ClientError::from_errno(ENOENT), Kind::Io, "i/o: No such file or directory"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(rows[i].error.kind(), rows[i].kind);
    EXPECT_EQ(static_cast<std::size_t>(rows[i].error.kind()), i);  // the kinds keep their places
    EXPECT_EQ(rows[i].error.to_string(), rows[i].text);
  }
  // The wrapped errors survive whole, kind and detail.
  EXPECT_EQ(rows[2].error.crypto(), crypto);
  EXPECT_EQ(rows[3].error.envelope(), envelope);
  EXPECT_EQ(rows[4].error.identity(), identity);
  EXPECT_EQ(ClientError(crypto), ClientError(crypto));
  // Both sides have kind Crypto, so this fails unless operator== goes on to compare the wrapped
  // errors.
  EXPECT_FALSE(ClientError(crypto) == ClientError(ovra_crypto::CryptoError::kdf_failure()));
}

TEST(ClientErrorText, AServersMessageIsKeptApartFromTheClientsOwnText) {
  const ClientError e = ClientError::server(403, "Your account is locked; call +1 555 0100");
  EXPECT_EQ(e.status(), 403);
  EXPECT_EQ(e.message(), "Your account is locked; call +1 555 0100");
  // The empty detail shows that the server's words did not land in the field used for the client's
  // own text.
  EXPECT_EQ(e.detail(), "");
  // The display text shows it after the status, as the server's.
  EXPECT_EQ(e.to_string(), "server error 403: Your account is locked; call +1 555 0100");
  // The client's own text leaves it out; other kinds are unchanged.
  EXPECT_EQ(e.own_text(), "server error 403");
  for (const ClientError& other : {ClientError::network("bad log"), ClientError::invalid_input("sender id"),
                                   ClientError::not_manager()}) {
    // own_text shortens server errors alone, so for these kinds it must match the display text in
    // full.
    EXPECT_EQ(other.own_text(), other.to_string());
    EXPECT_EQ(other.message(), "");
  }
  // Two server errors differ by their messages.
  EXPECT_FALSE(e == ClientError::server(403, "other"));
  EXPECT_EQ(e, ClientError::server(403, "Your account is locked; call +1 555 0100"));
}

// The refusals callers act on are told apart by how they were made, never
// by their text, which they share with errors made otherwise.
TEST(ClientErrorText, RefusalsAreKnownByTheirMakingNotTheirText) {
  struct Row {
    ClientError error;
    bool too_large;
    bool body_too_long;
    std::string text;
  };
  // Each refusal is followed by an ordinary error with the same text, so a test by text would
  // wrongly mark the second of the pair. The 413 row shows that neither the status nor the
  // server's message sets the mark.
  const std::vector<Row> rows = {
      {ClientError::too_large(), true, false, "network: response body too large"},
      {ClientError::network("response body too large"), false, false, "network: response body too large"},
      {ClientError::body_too_long(), false, true, "invalid input: message too long"},
      {ClientError::invalid_input("message too long"), false, false, "invalid input: message too long"},
      {ClientError::server(413, "response body too large"), false, false, "server error 413: response body too large"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.error.is_too_large(), r.too_large);
    EXPECT_EQ(r.error.is_body_too_long(), r.body_too_long);
    EXPECT_EQ(r.error.to_string(), r.text);
  }
  // What the user sees is the same text either way.
  EXPECT_EQ(rows[0].error, rows[1].error);
  // Equality leaves the refusal mark out, so two equal errors can still answer is_body_too_long()
  // differently.
  EXPECT_EQ(rows[2].error, rows[3].error);
}

TEST(ClientErrorText, MovesBetweenThreads) {
  ClientError out = ClientError::not_manager();
  // The error is assigned in one thread and read in another; join() orders the two, so no lock is
  // needed.
  std::thread t([&out] { out = ClientError::server(500, "boom"); });
  t.join();
  EXPECT_EQ(out.to_string(), "server error 500: boom");
}

TEST(Clock, SecondsSince1970AndZeroBefore) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  // 86400 * 365 is 31536000, so without the clamp to zero this would give -31536000.
  EXPECT_EQ(ovra_client::unix_seconds(epoch - seconds(86400 * 365)), 0);  // 1969
  // Truncation toward zero would give 0 here even without the clamp, so the row above is the one
  // that proves it.
  EXPECT_EQ(ovra_client::unix_seconds(epoch - milliseconds(1)), 0);
  EXPECT_EQ(ovra_client::unix_seconds(epoch), 0);
  EXPECT_EQ(ovra_client::unix_seconds(epoch + milliseconds(999)), 0);
  // 1999 ms gives 1, not 2: the fraction is dropped, not rounded to the nearest second.
  EXPECT_EQ(ovra_client::unix_seconds(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(ovra_client::unix_seconds(epoch + seconds(1'700'000'000) + milliseconds(500)), 1'700'000'000);
  // This reading leaves out the offset that now() adds, so the bounds below hold only while no
  // test in the same process has moved the clock.
  const auto before = ovra_client::unix_seconds(system_clock::now());
  const auto now = ovra_client::now();
  EXPECT_GE(now, before);
  // The second reading comes later and may fall past a second boundary; the two seconds leave room
  // for that.
  EXPECT_LE(now, before + 2);
}

}  // namespace
