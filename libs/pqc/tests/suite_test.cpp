// Third-party conformance suites (tests/data/suites, see its README): C2SP
// Wycheproof and CCTV, NIST ACVP, the post-quantum-cryptography KAT
// collection and the HQC reference KAT, run against the public interface.
// A case passes when the library gives the suite's bytes, or refuses exactly
// where the suite expects a refusal (for implicit rejection: returns the
// suite's rejection secret). Cases that need an interface the library does
// not offer (external mu) are counted apart and listed in the README.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pqc/hqc.h"
#include "pqc/keccak.h"
#include "pqc/mldsa.h"
#include "pqc/mlkem.h"
#include "pqc/slhdsa.h"
#include "suite_data.h"

namespace {

using pqc::test::lines;
using pqc::test::parse_rsp;
using pqc::test::read_xz;
using pqc::test::unhex;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
namespace mlkem = pqc::mlkem;
namespace mldsa = pqc::mldsa;

// Counts passed cases and names the failed ones; reports at the end of a test.
class Tally {
 public:
  explicit Tally(std::string suite) : suite_(std::move(suite)) {}
  // The destructor reports, so a copy would report the same cases a second time.
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  // Reporting here also covers a test that leaves its scope early, for example by an exception.
  // The checks are EXPECT because fatal assertions cannot be used in a destructor.
  ~Tally() {
    std::string names;
    for (const auto& f : failed_) names += " " + f;
    EXPECT_TRUE(failed_.empty()) << suite_ << ": " << failed_.size() << " failed:" << names;
    // Skipped cases do not count, so a suite in which nothing passed fails even when it has no
    // failed case.
    EXPECT_GT(passed_, 0) << suite_ << ": no case ran";
    std::printf("%s: %d passed, %zu failed, %d not expressible\n", suite_.c_str(), passed_,
                failed_.size(), skipped_);
  }
  // A failure is only recorded, so the remaining cases still run and the report names all the
  // failed ones together.
  void check(bool ok, const std::string& id) {
    if (ok) {
      ++passed_;
    } else {
      failed_.push_back(id);
    }
  }
  void skip() { ++skipped_; }  // a case the library's interface cannot express

 private:
  std::string suite_;
  int passed_ = 0, skipped_ = 0;
  std::vector<std::string> failed_;
};

// A missing key throws and so fails the test; field_or_empty is for keys that a suite may leave
// out.
Bytes field(const Json& j, const char* key) { return unhex(j.at(key).get<std::string>()); }
Bytes field_or_empty(const Json& j, const char* key) { return j.contains(key) ? field(j, key) : Bytes{}; }
std::string str(const Json& j, const char* key) { return j.at(key).get<std::string>(); }
// ACVP writes its flags as JSON booleans in some files and "True"/"False" in others.
bool flag(const Json& j, const char* key) {
  const Json& v = j.at(key);
  // A string counts as true only when it is exactly "True"; other spellings give false.
  return v.is_boolean() ? v.get<bool>() : v.get<std::string>() == "True";
}
Bytes rsp(const pqc::test::Record& r, const char* key) { return unhex(r.at(key)); }

// Views the first N bytes of b without checking its size, so b must hold at least N. A temporary
// passed as b lives until the end of the full expression, which is enough for a span used directly
// as a call argument.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// ---------------------------------------------------------------------------
// ML-KEM

mlkem::Params kem_params(const std::string& name) {
  if (name == "ML-KEM-768") return mlkem::Params::MlKem768;
  if (name == "ML-KEM-1024") return mlkem::Params::MlKem1024;
  // Throwing fails the test on an unsupported set such as ML-KEM-512 instead of passing over its
  // group unnoticed.
  throw std::runtime_error("unknown parameter set " + name);
}

struct KemPair {
  Bytes ek, dk;
};

KemPair kem_keygen(mlkem::Params p, const Bytes& d, const Bytes& z) {
  // The buffers get their exact sizes for p before the call, since keygen_internal writes into
  // them and cannot resize them.
  KemPair k{Bytes(mlkem::ek_bytes(p)), Bytes(mlkem::dk_bytes(p))};
  // No suite case expects key generation to be refused once the seeds have the right length, so a
  // failure ends the test.
  if (!mlkem::keygen_internal(p, fixed<32>(d), fixed<32>(z), k.ek, k.dk)) throw std::runtime_error("keygen");
  return k;
}

bool kem_encaps_ok(mlkem::Params p, const Bytes& ek, const Bytes& m, bool valid, const Bytes& c, const Bytes& k) {
  // A message of another length cannot be passed to the interface, so it counts as a refusal,
  // which is right only for an invalid case.
  if (m.size() != 32) return !valid;
  Bytes ct(mlkem::ct_bytes(p));
  std::array<std::uint8_t, 32> ss{};
  const auto r = mlkem::encaps_internal(p, ek, fixed<32>(m), ct, ss);
  // A failing random generator says nothing about the input, so it does not count as the expected
  // refusal. The expected c and k are not looked at here, so callers may pass them empty.
  if (!valid) return !r && r.error() != pqc::Error::RngFailure;
  return r && ct == c && Bytes(ss.begin(), ss.end()) == k;
}

bool kem_decaps_ok(mlkem::Params p, const Bytes& dk, const Bytes& c, bool valid, const Bytes& k) {
  std::array<std::uint8_t, 32> ss{};
  const auto r = mlkem::decaps(p, dk, c, ss);
  // Invalid means that decaps itself refuses. A well-formed but wrong ciphertext is a valid case
  // here, with k holding the rejection secret.
  if (!valid) return !r;
  return r && Bytes(ss.begin(), ss.end()) == k;
}

// Wycheproof's four ML-KEM test types.
void run_wycheproof_kem(const char* file) {
  Tally t(file);
  // Each test group carries a parameter set and a type, and the type decides which fields its
  // cases have and which helper judges them.
  const Json j = Json::parse(read_xz(std::string("wycheproof/") + file));
  for (const auto& g : j.at("testGroups")) {
    const auto p = kem_params(str(g, "parameterSet"));
    const std::string type = str(g, "type");
    for (const auto& c : g.at("tests")) {
      const std::string id = "tcId " + c.at("tcId").dump();
      const bool valid = str(c, "result") == "valid";
      if (type == "MLKEMTest") {
        const Bytes seed = field(c, "seed");
        if (seed.size() != 64) {  // the interface takes d and z of 32 bytes each
          t.check(!valid, id);
          continue;
        }
        // The 64-byte seed is d followed by z.
        const auto k = kem_keygen(p, Bytes(seed.begin(), seed.begin() + 32), Bytes(seed.begin() + 32, seed.end()));
        const Bytes ek = field(c, "ek");
        // An empty ek in the file is not compared. One that is present must match the derived key
        // before decapsulation is tried, even in an invalid case.
        t.check((ek.empty() || ek == k.ek) && kem_decaps_ok(p, k.dk, field(c, "c"), valid, field(c, "K")), id);
      } else if (type == "MLKEMEncapsTest") {
        t.check(kem_encaps_ok(p, field(c, "ek"), field(c, "m"), valid, field(c, "c"), field(c, "K")), id);
      } else if (type == "MLKEMKeyGen") {
        const Bytes seed = field(c, "seed");
        const auto k = kem_keygen(p, Bytes(seed.begin(), seed.begin() + 32), Bytes(seed.begin() + 32, seed.end()));
        // A case marked invalid fails here, since key generation has no refusal to compare with.
        t.check(valid && k.ek == field(c, "ek") && k.dk == field(c, "dk"), id);
      } else if (type == "MLKEMDecapsValidationTest") {
        // K may be absent, and kem_decaps_ok reads it only when the case is valid.
        t.check(kem_decaps_ok(p, field(c, "dk"), field(c, "c"), valid, field_or_empty(c, "K")), id);
      } else {
        // An unknown type is recorded as a failure, so new kinds of case in an updated suite
        // cannot go unnoticed.
        t.check(false, id + " (unknown type " + type + ")");
      }
    }
  }
}

TEST(SuiteWycheproof, MlKem) {
  for (const char* f : {"mlkem_768_test.json.xz", "mlkem_1024_test.json.xz", "mlkem_768_encaps_test.json.xz",
                        "mlkem_1024_encaps_test.json.xz", "mlkem_768_keygen_seed_test.json.xz",
                        "mlkem_1024_keygen_seed_test.json.xz", "mlkem_768_semi_expanded_decaps_test.json.xz",
                        "mlkem_1024_semi_expanded_decaps_test.json.xz"}) {
    // Each file gets its own Tally, so a file from which no case passes fails by itself.
    run_wycheproof_kem(f);
  }
}

// CCTV: keys whose matrix expansion needs many XOF blocks, a ciphertext that
// an strcmp-based compare would accept, and encapsulation keys with one
// unreduced coefficient (every position), which must be refused.
TEST(SuiteCctv, MlKem) {
  for (const char* set : {"768", "1024"}) {
    const auto p = kem_params(std::string("ML-KEM-") + set);
    Tally t(std::string("CCTV ML-KEM-") + set);
    // The file holds a single case of interest, so only the first parsed record is used; an empty
    // parse makes at(0) throw.
    const auto u = parse_rsp(read_xz(std::string("cctv/unluckysample-ML-KEM-") + set + ".txt.xz")).at(0);
    // Its key pair comes from the FIPS 203 draft's key generation (G(d)
    // without k), which the final standard changed: only encapsulation and
    // decapsulation with the file's keys apply.
    t.skip();
    t.check(kem_encaps_ok(p, rsp(u, "ek"), rsp(u, "m"), true, rsp(u, "c"), rsp(u, "K")), "unluckysample encaps");
    t.check(kem_decaps_ok(p, rsp(u, "dk"), rsp(u, "c"), true, rsp(u, "K")), "unluckysample decaps");
    const auto s = parse_rsp(read_xz(std::string("cctv/strcmp-ML-KEM-") + set + ".txt.xz")).at(0);
    t.check(kem_decaps_ok(p, rsp(s, "dk"), rsp(s, "c"), true, rsp(s, "K")), "strcmp");
    const auto eks = lines(read_xz(std::string("cctv/modulus-ML-KEM-") + set + ".txt.xz"));
    // The message only has to be 32 bytes long, or kem_encaps_ok would count the case as refused
    // without calling the library.
    const Bytes m(32, 0x42);
    for (std::size_t i = 0; i < eks.size(); ++i) {
      const Bytes ek = unhex(eks[i]);
      // Both the separate key check and encapsulation itself must refuse the key. The expected
      // ciphertext and secret are empty because an invalid case never compares them. The number in
      // the name starts at 1 and counts non-empty lines, as lines() drops empty ones.
      t.check(!mlkem::check_encaps_key(p, ek) && kem_encaps_ok(p, ek, m, false, {}, {}), "modulus line " + std::to_string(i + 1));
    }
  }
}

TEST(SuiteAcvp, MlKemKeyGen) {
  Tally t("ACVP ML-KEM keyGen");
  const Json j = Json::parse(read_xz("acvp/ML-KEM-keyGen-FIPS203.json.xz"));
  for (const auto& g : j.at("testGroups")) {
    const auto p = kem_params(str(g, "parameterSet"));
    for (const auto& c : g.at("tests")) {
      const auto k = kem_keygen(p, field(c, "d"), field(c, "z"));
      // The case passes only if both halves of the key pair match, which the expanded dk makes a
      // check on z as well as d.
      t.check(k.ek == field(c, "ek") && k.dk == field(c, "dk"), "tcId " + c.at("tcId").dump());
    }
  }
}

// encapsulation, decapsulation (expanded or seed keys) and both key checks.
void run_acvp_encap_decap(const char* file) {
  Tally t(file);
  const Json j = Json::parse(read_xz(std::string("acvp/") + file));
  for (const auto& g : j.at("testGroups")) {
    const auto p = kem_params(str(g, "parameterSet"));
    const std::string fn = str(g, "function");
    // Groups without keyFormat carry expanded keys.
    const bool seed_key = g.contains("keyFormat") && str(g, "keyFormat") == "seed";
    for (const auto& c : g.at("tests")) {
      const std::string id = "tcId " + c.at("tcId").dump();
      if (fn == "encapsulation") {
        t.check(kem_encaps_ok(p, field(c, "ek"), field(c, "m"), true, field(c, "c"), field(c, "k")), id);
      } else if (fn == "decapsulation") {
        // A seed key is expanded first, because decaps takes only the expanded form.
        const Bytes dk = seed_key ? kem_keygen(p, field(c, "d"), field(c, "z")).dk : field(c, "dk");
        t.check(kem_decaps_ok(p, dk, field(c, "c"), true, field(c, "k")), id);
      } else if (fn == "decapsulationKeyCheck") {
        const bool pass = flag(c, "testPassed");
        const Bytes dk = field(c, "dk");
        // The ciphertext has the right length, so only the key can make decaps refuse. With a good
        // key the zeros are rejected implicitly and decaps still returns a value.
        const Bytes ct(mlkem::ct_bytes(p), 0);
        std::array<std::uint8_t, 32> ss{};
        // The key check and decaps must agree with the file, which shows that decaps applies the
        // check itself.
        t.check(mlkem::check_decaps_key(p, dk) == pass && mlkem::decaps(p, dk, ct, ss).has_value() == pass, id);
      } else if (fn == "encapsulationKeyCheck") {
        const bool pass = flag(c, "testPassed");
        t.check(mlkem::check_encaps_key(p, field(c, "ek")) == pass, id);
      } else {
        t.check(false, id + " (unknown function " + fn + ")");
      }
    }
  }
}

TEST(SuiteAcvp, MlKemEncapDecap) {
  run_acvp_encap_decap("ML-KEM-encapDecap-FIPS203.json.xz");
  run_acvp_encap_decap("ML-KEM-encapDecap-FIPS203-tr1.json.xz");
}

// ---------------------------------------------------------------------------
// ML-DSA

mldsa::Params dsa_params(const std::string& name) {
  if (name == "ML-DSA-65") return mldsa::Params::MlDsa65;
  if (name == "ML-DSA-87") return mldsa::Params::MlDsa87;
  // As with ML-KEM, an unsupported set ends the test instead of being left out.
  throw std::runtime_error("unknown parameter set " + name);
}

struct DsaPair {
  Bytes pk, sk;
};

DsaPair dsa_keygen(mldsa::Params p, const Bytes& xi) {
  DsaPair k{Bytes(mldsa::pk_bytes(p)), Bytes(mldsa::sk_bytes(p))};
  // The caller must pass a 32-byte xi, because fixed does not check the length.
  if (!mldsa::keygen_internal(p, fixed<32>(xi), k.pk, k.sk)) throw std::runtime_error("keygen");
  return k;
}

// M' of the pure form, FIPS 204 Algorithm 2: 0 || |ctx| || ctx || M.
Bytes pure_mprime(const Bytes& msg, const Bytes& ctx) {
  // The bytes start as zero, so m[0] already holds the 0 that marks the pure form. A 2-byte
  // context and a 3-byte message give 7 bytes: 00 02, the context, then the message.
  Bytes m(2 + ctx.size() + msg.size());
  // One byte holds the length, so 256 would be stored as 0. dsa_sign_ok turns overlong contexts
  // away before it builds M'.
  m[1] = static_cast<std::uint8_t>(ctx.size());
  std::copy(ctx.begin(), ctx.end(), m.begin() + 2);
  std::copy(msg.begin(), msg.end(), m.begin() + 2 + static_cast<std::ptrdiff_t>(ctx.size()));
  return m;
}

// One signing case: pure with a context, or internal on M' given whole;
// deterministic unless rnd is given. Valid: exactly `sig`, and it verifies
// under pk. Invalid: a refusal.
struct SignCase {
  mldsa::Params p;
  // The case only borrows its inputs, so the byte vectors must be named objects that outlive it.
  const Bytes& sk;
  const Bytes& pk;
  const Bytes& msg;
  const Bytes* ctx;  // null: internal interface, msg is M'
  const Bytes* rnd;  // null: deterministic
};

// Deterministic cases with a context go through the public sign. It takes no randomness, so cases
// with rnd go through sign_internal on an M' built here, as do the internal ones.
bool dsa_sign_ok(const SignCase& s, bool valid, const Bytes& expected) {
  static const Bytes kZero(32, 0);
  Bytes sig(mldsa::sig_bytes(s.p));
  std::expected<void, pqc::Error> r;
  if (s.ctx != nullptr && s.rnd == nullptr) {
    r = mldsa::sign(s.p, s.sk, s.msg, *s.ctx, sig);
  } else if (s.ctx != nullptr && s.ctx->size() > mldsa::kMaxContextBytes) {
    // sign_internal sees only M' and cannot tell that the context was too long, so the limit is
    // applied here for cases with rnd.
    r = std::unexpected(pqc::Error::ContextTooLong);
  } else {
    const Bytes mprime = s.ctx != nullptr ? pure_mprime(s.msg, *s.ctx) : s.msg;
    // Deterministic signing is the internal function with 32 zero bytes as rnd.
    r = mldsa::sign_internal(s.p, s.sk, mprime, fixed<32>(s.rnd != nullptr ? *s.rnd : kZero), sig);
  }
  // Any error counts as the expected refusal; the suite's signature is not compared.
  if (!valid) return !r;
  if (!r || sig != expected) return false;
  // Verification has to use the same interface as signing: without a context the message is
  // already M' and must not get a second prefix.
  const auto v = s.ctx != nullptr ? mldsa::verify(s.p, s.pk, s.msg, *s.ctx, sig)
                                  : mldsa::verify_internal(s.p, s.pk, s.msg, sig);
  return v.has_value();
}

// Wycheproof sign (expanded key or seed) and verify files.
void run_wycheproof_dsa(mldsa::Params p, const std::string& file) {
  Tally t(file);
  const Json j = Json::parse(read_xz("wycheproof/" + file));
  for (const auto& g : j.at("testGroups")) {
    // Groups whose key has the wrong length give no public key.
    const Bytes pk = g.at("publicKey").is_null() ? Bytes{} : field(g, "publicKey");
    const bool verify_group = str(g, "type") == "MlDsaVerify";
    Bytes sk;
    // A seed of the wrong length, or one whose derived public key differs from the group's, clears
    // this flag for the whole group.
    bool key_ok = true;
    if (g.contains("privateSeed")) {
      const Bytes xi = field(g, "privateSeed");
      key_ok = xi.size() == 32;  // the interface takes a 32-byte seed
      if (key_ok) {
        const auto k = dsa_keygen(p, xi);
        key_ok = k.pk == pk;
        sk = k.sk;
      }
    } else if (!verify_group) {
      // An expanded key is passed on whatever its length, so refusing a malformed one is left to
      // the library and judged case by case.
      sk = field(g, "privateKey");
    }
    for (const auto& c : g.at("tests")) {
      const std::string id = "tcId " + c.at("tcId").dump();
      const bool valid = str(c, "result") == "valid";
      if (!c.contains("msg")) {  // external mu only
        t.skip();
        continue;
      }
      const Bytes msg = field(c, "msg"), ctx = field_or_empty(c, "ctx");
      if (verify_group) {
        // Wrong-length keys and signatures go in as they are; verify must refuse them, and any
        // error will do.
        t.check(mldsa::verify(p, pk, msg, ctx, field(c, "sig")).has_value() == valid, id);
      } else if (!key_ok) {
        // Without a usable key nothing can be signed, so the case passes only if the suite expects
        // a refusal.
        t.check(!valid, id);
      } else {
        const Bytes rnd = field_or_empty(c, "rnd");
        // The presence of rnd, not its content, selects hedged signing. The vectors are named
        // locals because the case keeps references and pointers to them.
        const SignCase s{p, sk, pk, msg, &ctx, c.contains("rnd") ? &rnd : nullptr};
        t.check(dsa_sign_ok(s, valid, field(c, "sig")), id);
      }
    }
  }
}

TEST(SuiteWycheproof, MlDsa) {
  for (const auto& [p, set] : {std::pair{mldsa::Params::MlDsa65, "65"}, std::pair{mldsa::Params::MlDsa87, "87"}}) {
    for (const char* kind : {"sign_noseed", "sign_seed", "verify"}) {
      // This yields names such as mldsa_65_sign_noseed_test.json.xz.
      run_wycheproof_dsa(p, std::string("mldsa_") + set + "_" + kind + "_test.json.xz");
    }
  }
}

TEST(SuiteAcvp, MlDsaKeyGen) {
  Tally t("ACVP ML-DSA keyGen");
  const Json j = Json::parse(read_xz("acvp/ML-DSA-keyGen-FIPS204.json.xz"));
  for (const auto& g : j.at("testGroups")) {
    const auto p = dsa_params(str(g, "parameterSet"));
    for (const auto& c : g.at("tests")) {
      const auto k = dsa_keygen(p, field(c, "seed"));
      // Comparing the expanded secret key too catches an error that leaves the public key right.
      t.check(k.pk == field(c, "pk") && k.sk == field(c, "sk"), "tcId " + c.at("tcId").dump());
    }
  }
}

void run_acvp_sig_gen(const char* file) {
  Tally t(file);
  const Json j = Json::parse(read_xz(std::string("acvp/") + file));
  for (const auto& g : j.at("testGroups")) {
    const auto p = dsa_params(str(g, "parameterSet"));
    // The group sets the interface and the randomness for all its cases: internal messages are
    // already M', and deterministic ones use a zero rnd.
    const bool external = str(g, "signatureInterface") == "external";
    const bool deterministic = flag(g, "deterministic");
    for (const auto& c : g.at("tests")) {
      const std::string id = "tcId " + c.at("tcId").dump();
      DsaPair k;
      if (c.contains("seed")) {
        k = dsa_keygen(p, field(c, "seed"));
      } else {
        k.sk = field(c, "sk");  // no public key: the signature is checked against the file only
      }
      const Bytes msg = field(c, "message"), ctx = field_or_empty(c, "context"), rnd = field_or_empty(c, "rnd");
      const SignCase s{p, k.sk, k.pk, msg, external ? &ctx : nullptr, deterministic ? nullptr : &rnd};
      Bytes sig(mldsa::sig_bytes(p));
      const Bytes expected = field(c, "signature");
      // dsa_sign_ok ends by verifying, which needs a public key. With only an expanded sk, the
      // same choice of M' and rnd is made here and the signature is only compared.
      if (k.pk.empty()) {
        static const Bytes kZero(32, 0);
        const Bytes mprime = external ? pure_mprime(msg, ctx) : msg;
        const bool ok = mldsa::sign_internal(p, k.sk, mprime, fixed<32>(deterministic ? kZero : rnd), sig).has_value();
        t.check(ok && sig == expected, id);
      } else {
        t.check(dsa_sign_ok(s, true, expected), id);
      }
    }
  }
}

TEST(SuiteAcvp, MlDsaSigGen) {
  run_acvp_sig_gen("ML-DSA-sigGen-FIPS204.json.xz");
  run_acvp_sig_gen("ML-DSA-sigGen-FIPS204-tr1.json.xz");
}

TEST(SuiteAcvp, MlDsaSigVer) {
  Tally t("ACVP ML-DSA sigVer");
  const Json j = Json::parse(read_xz("acvp/ML-DSA-sigVer-FIPS204.json.xz"));
  for (const auto& g : j.at("testGroups")) {
    const auto p = dsa_params(str(g, "parameterSet"));
    const bool external = str(g, "signatureInterface") == "external";
    for (const auto& c : g.at("tests")) {
      // For the internal interface the message is M' and goes to verify_internal unchanged.
      const Bytes pk = field(c, "pk"), msg = field(c, "message"), sig = field(c, "signature");
      const auto r = external ? mldsa::verify(p, pk, msg, field_or_empty(c, "context"), sig)
                              : mldsa::verify_internal(p, pk, msg, sig);
      // The file contains signatures that must fail, so a refusal is a pass when testPassed is
      // false.
      t.check(r.has_value() == (flag(c, "testPassed")), "tcId " + c.at("tcId").dump());
    }
  }
}

// post-quantum-cryptography/KAT: keygen from xi, then the signature in sm
// (signature || message), pure with ctx or raw on M', deterministic or with
// the record's rng as rnd.
TEST(SuitePqcKat, MlDsa) {
  for (const auto& [p, set] : {std::pair{mldsa::Params::MlDsa65, "65"}, std::pair{mldsa::Params::MlDsa87, "87"}}) {
    for (const char* mode : {"det_pure", "hedged_pure", "det_raw", "hedged_raw"}) {
      const std::string file = std::string("kat_MLDSA_") + set + "_" + mode + ".rsp.xz";
      // The mode name carries both choices: "hedged_raw" is not pure, so msg is M', and it is
      // hedged, so the record's rng becomes rnd.
      const bool pure = std::string(mode).ends_with("pure");
      const bool hedged = std::string(mode).starts_with("hedged");
      Tally t(file);
      for (const auto& r : parse_rsp(read_xz("pqc-kat/" + file))) {
        const std::string id = "count " + r.at("count");
        const auto k = dsa_keygen(p, rsp(r, "xi"));
        const Bytes msg = rsp(r, "msg"), sm = rsp(r, "sm");
        const Bytes ctx = pure ? rsp(r, "ctx") : Bytes{}, rnd = hedged ? rsp(r, "rng") : Bytes{};
        const std::size_t n = mldsa::sig_bytes(p);
        // The size is compared first, so the tail is cut out only when sm really has n + |msg|
        // bytes. For ML-DSA-65, n is 3309, so a 33-byte message needs an sm of 3342 bytes.
        const bool layout = sm.size() == n + msg.size() && Bytes(sm.begin() + static_cast<std::ptrdiff_t>(n), sm.end()) == msg;
        const SignCase s{p, k.sk, k.pk, msg, pure ? &ctx : nullptr, hedged ? &rnd : nullptr};
        // The layout test must come first: the && chain then stops before the signature is sliced
        // from an sm that may be too short.
        t.check(layout && k.pk == rsp(r, "pk") && k.sk == rsp(r, "sk") &&
                    dsa_sign_ok(s, true, Bytes(sm.begin(), sm.begin() + static_cast<std::ptrdiff_t>(n))),
                id);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// CCTV accumulated runs (suites/accumulated.json): inputs from one SHAKE-128
// stream, every output into another, whose first 32 bytes are compared.

std::string accumulated_digest(const char* family, const char* set, const char* count) {
  // The run length is a string key in the file, so it is passed as "10000" and not as a number.
  const Json j = Json::parse(pqc::test::read_file(pqc::test::suite_path("accumulated.json")));
  return j.at(family).at(set).at(count).get<std::string>();
}

std::string kem_accumulated(mlkem::Params p, int n) {
  // Nothing is absorbed into the input stream, so it is the output of SHAKE-128 on an empty
  // message and the same on each run.
  pqc::Shake128 in, out;
  Bytes d(32), z(32), m(32), c(mlkem::ct_bytes(p)), ct(mlkem::ct_bytes(p));
  std::array<std::uint8_t, 32> ss{};
  for (int i = 0; i < n; ++i) {
    // The order of reads, d, z, m, c, is part of the expected result. All come from one stream, so
    // moving or dropping one changes the inputs that follow.
    in.squeeze(d);
    in.squeeze(z);
    const auto k = kem_keygen(p, d, z);
    out.absorb(k.ek);
    out.absorb(k.dk);
    in.squeeze(m);
    // The text can never equal a hex digest, so the comparison in the test fails and prints the
    // reason.
    if (!mlkem::encaps_internal(p, k.ek, fixed<32>(m), ct, ss)) return "encaps failed";
    out.absorb(ct);
    out.absorb(ss);
    // These are random bytes of ciphertext length, not the ct just made, so decaps takes the
    // implicit rejection path. It must still succeed, and its secret goes into the digest.
    in.squeeze(c);
    if (!mlkem::decaps(p, k.dk, c, ss)) return "decaps failed";
    out.absorb(ss);
  }
  std::array<std::uint8_t, 32> digest{};
  // One digest covers all n rounds, so a single wrong byte in an output changes it without telling
  // which round was at fault.
  out.squeeze(digest);
  return pqc::test::hex(digest);
}

std::string dsa_accumulated(mldsa::Params p, int n) {
  pqc::Shake128 in, out;
  Bytes xi(32), sig(mldsa::sig_bytes(p));
  for (int i = 0; i < n; ++i) {
    in.squeeze(xi);
    const auto k = dsa_keygen(p, xi);
    out.absorb(k.pk);
    // Message and context are empty and signing is deterministic, so xi is the only input drawn
    // per round. Verification adds nothing to the digest but ends the run if it fails.
    if (!mldsa::sign(p, k.sk, {}, {}, sig) || !mldsa::verify(p, k.pk, {}, {}, sig)) return "signature failed";
    out.absorb(sig);
  }
  std::array<std::uint8_t, 32> digest{};
  out.squeeze(digest);
  return pqc::test::hex(digest);
}

TEST(SuiteCctvAccumulated, MlKem10000) {
  EXPECT_EQ(kem_accumulated(mlkem::Params::MlKem768, 10000), accumulated_digest("mlkem", "ML-KEM-768", "10000"));
  EXPECT_EQ(kem_accumulated(mlkem::Params::MlKem1024, 10000), accumulated_digest("mlkem", "ML-KEM-1024", "10000"));
}

TEST(SuiteCctvAccumulated, MlDsa65) {
  // Both runs start the same stream, so the short one covers the first 100 cases of the long one.
  // If only the long one differs, the fault lies after those.
  EXPECT_EQ(dsa_accumulated(mldsa::Params::MlDsa65, 100), accumulated_digest("mldsa", "ML-DSA-65", "100"));
  EXPECT_EQ(dsa_accumulated(mldsa::Params::MlDsa65, 10000), accumulated_digest("mldsa", "ML-DSA-65", "10000"));
}

TEST(SuiteCctvAccumulated, MlDsa87) {
  EXPECT_EQ(dsa_accumulated(mldsa::Params::MlDsa87, 100), accumulated_digest("mldsa", "ML-DSA-87", "100"));
  EXPECT_EQ(dsa_accumulated(mldsa::Params::MlDsa87, 10000), accumulated_digest("mldsa", "ML-DSA-87", "10000"));
}

// ---------------------------------------------------------------------------
// SLH-DSA and HQC

TEST(SuiteAcvp, SlhDsaKeyGen) {
  Tally t("ACVP SLH-DSA keyGen");
  const Json j = Json::parse(read_xz("acvp/SLH-DSA-keyGen-FIPS205.json.xz"));
  for (const auto& g : j.at("testGroups")) {
    // The library code used here has this one parameter set, so another one stops the test instead
    // of giving misleading mismatches.
    ASSERT_EQ(str(g, "parameterSet"), "SLH-DSA-SHAKE-256f");
    for (const auto& c : g.at("tests")) {
      std::array<std::uint8_t, pqc::slhdsa::kSecretKeyBytes> sk{};
      std::array<std::uint8_t, pqc::slhdsa::kPublicKeyBytes> pk{};
      pqc::slhdsa::keygen_internal(fixed<32>(field(c, "skSeed")), fixed<32>(field(c, "skPrf")),
                                   fixed<32>(field(c, "pkSeed")), sk, pk);
      t.check(Bytes(sk.begin(), sk.end()) == field(c, "sk") && Bytes(pk.begin(), pk.end()) == field(c, "pk"),
              "tcId " + c.at("tcId").dump());
    }
  }
}

// The first record of the HQC-5 reference KAT, whose file digest the
// reference's hash list gives; inputs from its SHAKE256-based KAT generator.
TEST(SuiteHqc, FirstKatRecord) {
  Tally t("HQC-5 KAT");
  const std::string rsp_text = read_xz("hqc/hqc-5.rsp.1.xz");
  const std::string digests = read_xz("hqc/hqc-kat-hash.txt.xz");
  // The digest is taken over the decompressed text and looked up as a whole list entry: hex, two
  // spaces, name, newline. The newline keeps a longer file name from matching.
  t.check(digests.find(pqc::test::sha256_hex(rsp_text) + "  hqc-5.rsp.1\n") != std::string::npos, "file digest");
  const auto r = parse_rsp(rsp_text).at(0);
  // The record gives only a seed; the generator turns it into the key seed, the message and the
  // salt, which the calls below need as explicit inputs.
  const auto [seed_kem, m, salt] = pqc::test::hqc_kat_inputs(rsp(r, "seed"));
  std::array<std::uint8_t, pqc::hqc::kPublicKeyBytes> pk{};
  std::array<std::uint8_t, pqc::hqc::kSecretKeyBytes> sk{};
  std::array<std::uint8_t, pqc::hqc::kCiphertextBytes> ct{};
  std::array<std::uint8_t, 32> ss{}, ss2{};
  pqc::hqc::keygen(seed_kem, pk, sk);
  const bool enc = pqc::hqc::encaps_internal(pk, m, salt, ct, ss).has_value();
  const bool dec = pqc::hqc::decaps(sk, ct, ss2).has_value();
  // Besides the bytes of the record, the secret from decapsulation must equal the one from
  // encapsulation, so the whole round trip counts as one case.
  t.check(Bytes(pk.begin(), pk.end()) == rsp(r, "pk") && Bytes(sk.begin(), sk.end()) == rsp(r, "sk") && enc &&
              Bytes(ct.begin(), ct.end()) == rsp(r, "ct") && Bytes(ss.begin(), ss.end()) == rsp(r, "ss") && dec &&
              ss2 == ss,
          "count 0");
}

// ---------------------------------------------------------------------------
// Provenance: manifest.json gives each file's upstream repository, path
// and commit, and the SHA-256 of the content kept here; where nothing was
// dropped or merged it equals the upstream file's digest.
TEST(SuiteFiles, MatchTheManifest) {
  const Json m = Json::parse(pqc::test::read_file(pqc::test::suite_path("manifest.json")));
  int checked = 0, unchanged = 0;
  for (const auto& f : m.at("files")) {
    const std::string file = str(f, "file");
    // The digest covers the decompressed content, so packing a file again with other xz settings
    // does not change it.
    const std::string digest = pqc::test::sha256_hex(read_xz(file));
    EXPECT_EQ(digest, str(f, "sha256")) << file;
    unchanged += static_cast<int>(digest == str(f, "upstream_sha256"));
    ++checked;
  }
  // The fixed counts notice a file dropped from the manifest, which the loop alone would miss.
  // Adding a file, or replacing upstream content with a trimmed one, means updating them; at
  // present 38 - 30 = 8 files differ from upstream.
  EXPECT_EQ(checked, 38);
  EXPECT_EQ(unchanged, 30);
}

}  // namespace
