// Which failures of receiving leave an item queued for the next attempt.
#include <gtest/gtest.h>

#include <cerrno>

#include "ovra/client/messaging/inbound.h"

namespace {

using ovra_client::ClientError;

TEST(Transient, PassingFaultsKeepTheItemQueued) {
  struct Row {
    const char* what;
    ClientError error;
    bool transient;
  };
  const Row rows[] = {
      {"network", ClientError::network("connection refused"), true},
      {"server 503", ClientError::server(503, "busy"), true},
      {"server 429", ClientError::server(429, "slow down"), true},
      {"server 401", ClientError::server(401, "expired"), true},
      {"server 400", ClientError::server(400, "bad"), false},
      {"i/o", ClientError::from_errno(ENOSPC), true},
      // Memory or a thread that could not be had says nothing of the item.
      {"out of memory", ClientError::from_errno(ENOMEM), true},
      {"no thread", ClientError::from_errno(EAGAIN), true},
      {"invalid input", ClientError::invalid_input("message body"), false},
      {"crypto", ovra_crypto::CryptoError::authentication_failed(), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ovra_client::is_transient(r.error), r.transient);
  }
}

}  // namespace
