// Local storage speed: unlocking the key store (one Argon2id derivation
// with the default cost, 64 MiB and 3 passes) and saving and loading a state
// that holds 10,000 stored messages (sealed whole and replaced atomically,
// with the file and its directory flushed to disk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "ovra/client/keystore.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"
#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/rand.h"
#include "ovra/identity/b64.h"
#include "ovra/json/write.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;

// A directory of its own for the run, removed at exit.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::random_device rd;
    // The random number in the name keeps runs that share the temporary directory apart.
    path = fs::temp_directory_path() / ("ovra-storage-bench-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The directory is made at the first call and removed when statics are destroyed at normal exit.
// The benchmarks share it, so each works in a subdirectory of its own: "unlock", "save" or "load".
BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// Returns the base64 text of n random bytes, not the bytes themselves, so what is stored is longer
// than n: 96 bytes become 128 characters.
ovra_crypto::SecretBytes seed(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  (void)ovra_crypto::rand::fill(b);
  return ovra_identity::b64::enc_secret(b);
}

Secrets device_secrets() {
  Secrets s;
  s.device_sig = seed(64);
  s.device_kem = seed(96);
  s.aik = seed(160);
  s.aik_suite = 3;
  // Suite 3 takes 160-byte seeds for both keys; suite 2 takes 64 and 96 bytes, the lengths of
  // device_sig and device_kem above.
  for (std::uint16_t suite : {std::uint16_t{2}, std::uint16_t{3}}) {
    SuiteSecret k;
    k.suite = suite;
    k.sig = seed(suite == 3 ? 160 : 64);
    k.kem = seed(suite == 3 ? 160 : 96);
    s.suite_keys.push_back(std::move(k));
  }
  for (int i = 0; i < 100; ++i) {  // a full pool of one-time prekeys
    PrekeySecret p;
    p.kind = 1;
    p.prekey_id = static_cast<std::uint64_t>(i);
    p.seed = seed(96);
    p.created = 1'700'000'000;
    // The map key is the hex of 48 bytes that all equal i, 96 characters long. As i stays below
    // 100 it fits a byte, so the 100 keys are distinct.
    s.prekeys.emplace(ovra_crypto::hash::to_hex(std::vector<std::uint8_t>(48, static_cast<std::uint8_t>(i))),
                      std::move(p));
  }
  return s;
}

// 10,000 messages over 20 conversations, some with an attachment.
State state_with_messages(std::size_t count) {
  State s;
  s.server = "https://ovra.example";
  s.account_id = "11111111-1111-4111-8111-111111111111";
  s.username = "alice";
  s.device_id = "33333333-3333-4333-8333-333333333333";
  const std::size_t conversations = 20;
  for (std::size_t c = 0; c < conversations; ++c) {
    Conversation conv;
    conv.id = ovra_crypto::hash::to_hex(std::vector<std::uint8_t>(48, static_cast<std::uint8_t>(c)));
    // Adding 10 keeps the suffix at two digits, 10 to 29 for the 20 conversations, which completes
    // the twelve-digit last group of the id.
    conv.members = {s.account_id, "22222222-2222-4222-8222-2222222222" + std::to_string(10 + c)};
    // Message numbers are dealt out in strides of 20: conversation 3 gets 3, 23, 43 and so on.
    // With a count of 10,000 each conversation holds 500 messages, in rising order of time.
    for (std::size_t i = c; i < count; i += conversations) {
      StoredMessage m;
      // The large base keeps the last group at twelve digits for every count used here: message 7
      // ends in 100000000007.
      m.body.id = "6f1c2a3e-0000-4000-8000-" + std::to_string(100'000'000'000 + i);
      m.body.conv = conv.id;
      m.body.members = conv.members;
      m.body.text = "Message number " + std::to_string(i) + ": see you at the station at nine, bring the documents.";
      m.body.sent_at = 1'700'000'000 + static_cast<std::int64_t>(i);
      // A stride of 20 leaves the last digit of i unchanged, so the attachments all fall in
      // conversations 0 and 10, one on each of their messages: 1,000 in a state of 10,000.
      if (i % 10 == 0) {
        Attachment a;
        a.blob_id = "blob-" + std::to_string(i);
        a.key = seed(32);
        a.name = "photo.jpg";
        a.size = 2'000'000;
        a.mime = "image/jpeg";
        m.body.attachments.push_back(std::move(a));
      }
      // The stride keeps parity too, so conversations with an even number hold only outgoing
      // messages and those with an odd number only incoming ones.
      m.from_account = i % 2 == 0 ? s.account_id : conv.members[1];
      m.from_device = s.device_id;
      m.outgoing = i % 2 == 0;
      m.sender_state = TrustState::Verified;
      m.at = m.body.sent_at;
      conv.messages.push_back(std::move(m));
    }
    s.conversations.emplace(conv.id, std::move(conv));
  }
  return s;
}

void BM_UnlockDefaultCost(benchmark::State& st) {
  const fs::path path = bench_dir().path / "unlock" / "keystore.json";
  const Protector protector = Protector::passphrase("correct horse battery staple");
  // The store is made and saved once, outside the timing. The short-circuit keeps save() from
  // being called on a failed make.
  if (auto ks = Keystore::make(path, protector, device_secrets()); !ks || !ks->save()) {
    st.SkipWithError("create failed");
    return;
  }
  for (auto _ : st) {
    // Opening from the file again in each pass repeats the key derivation, which is the cost being
    // measured.
    auto ks = Keystore::open(path, protector);
    if (!ks) {
      st.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(ks->dmk.bytes().data());
  }
}
BENCHMARK(BM_UnlockDefaultCost)->Unit(benchmark::kMillisecond)->Iterations(10);

// Calls State::save directly. Client::save would skip a state equal to the one last written, and
// after the first pass there would be nothing left to measure.
void BM_SaveState10kMessages(benchmark::State& st) {
  const fs::path path = bench_dir().path / "save" / "state.bin";
  Keystore ks;
  ks.dmk = *ovra_crypto::SecretKey32::random();
  const State s = state_with_messages(10'000);
  std::uintmax_t size = 0;
  for (auto _ : st) {
    if (!s.save(path, ks)) {
      st.SkipWithError("save failed");
      return;
    }
  }
  // The file exists only after a save, so its size is read after the loop; each pass writes the
  // same state.
  size = fs::file_size(path);
  st.counters["file_bytes"] = static_cast<double>(size);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SaveState10kMessages)->Unit(benchmark::kMillisecond);

void BM_LoadState10kMessages(benchmark::State& st) {
  const fs::path path = bench_dir().path / "load" / "state.bin";
  Keystore ks;
  ks.dmk = *ovra_crypto::SecretKey32::random();
  // The state is a temporary, freed before the loop starts. The same ks must serve both calls,
  // because the file is sealed under its dmk.
  if (!state_with_messages(10'000).save(path, ks)) {
    st.SkipWithError("save failed");
    return;
  }
  for (auto _ : st) {
    auto loaded = State::load(path, ks);
    if (!loaded) {
      st.SkipWithError("load failed");
      return;
    }
    // The loaded state is destroyed at the end of each pass, so the time includes freeing its
    // messages as well as reading them.
    benchmark::DoNotOptimize(loaded->conversations.size());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_LoadState10kMessages)->Unit(benchmark::kMillisecond);

}  // namespace

// The parts of a save of 10,000 messages: the state written as text, that
// text sealed, and a digest of it.
void BM_StateText10kMessages(benchmark::State& st) {
  const State s = state_with_messages(10'000);
  for (auto _ : st) {
    // A new Writer in each pass starts from an empty text; making it is part of the time.
    ovra_json::Writer w(9 << 20);
    ovra_json::write_record(w, s);
    benchmark::DoNotOptimize(w.take());
  }
}
BENCHMARK(BM_StateText10kMessages)->Unit(benchmark::kMillisecond);

void BM_StateTextSeal10kMessages(benchmark::State& st) {
  const State s = state_with_messages(10'000);
  ovra_json::Writer w(9 << 20);
  ovra_json::write_record(w, s);
  ovra_crypto::SecretBytes text = w.take();
  const auto key = *ovra_crypto::SecretKey32::random();
  // Sealing works in place, so from the second pass on the input is the previous pass's output.
  // The length does not change, which keeps the byte count below right.
  for (auto _ : st) benchmark::DoNotOptimize(ovra_crypto::aead::seal_random_nonce_in_place(key, {}, text.mutable_bytes()));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StateTextSeal10kMessages)->Unit(benchmark::kMillisecond);

void BM_StateTextDigest10kMessages(benchmark::State& st) {
  const State s = state_with_messages(10'000);
  ovra_json::Writer w(9 << 20);
  ovra_json::write_record(w, s);
  const ovra_crypto::SecretBytes text = w.take();
  for (auto _ : st) benchmark::DoNotOptimize(ovra_crypto::hash::sha384(text.bytes()));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StateTextDigest10kMessages)->Unit(benchmark::kMillisecond);

// Times a full copy and a comparison together; set against BM_StateCompare10kMessages, the
// difference shows what making and freeing the copy costs.
void BM_StateCopyCompare10kMessages(benchmark::State& st) {
  const State s = state_with_messages(10'000);
  for (auto _ : st) {
    State copy = s;
    benchmark::DoNotOptimize(copy == s);
  }
}
BENCHMARK(BM_StateCopyCompare10kMessages)->Unit(benchmark::kMillisecond);

void BM_StateCompare10kMessages(benchmark::State& st) {
  const State s = state_with_messages(10'000);
  const State copy = s;
  // The states are equal, so no difference can end the comparison early. This is the check by
  // which Client::save decides that nothing needs writing.
  for (auto _ : st) benchmark::DoNotOptimize(copy == s);
}
BENCHMARK(BM_StateCompare10kMessages)->Unit(benchmark::kMillisecond);
