// File envelopes on a local profile (no server reachable): names and types,
// sealing and opening through temporary files, what failures leave behind,
// view names made from a peer's text, and views whose deletion fails.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>

#include "ovra/testing/file_events.h"
#include "ovra/testing/files.h"


#include "local_profile.h"
#include "ovra/client/clock.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/attachments.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/rules.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;
using messaging_test::LocalProfile;

using ovra_testing::read_file;
using ovra_testing::write_file;
// The names in a directory that look like temporary output files.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

TEST(FileNames, LastComponentAndTypeByExtension) {
  struct Row {
    fs::path path;
    std::string name;
  };
  const std::vector<Row> names = {
      {"/", "file"},         {"", "file"},           {"/home/u/notes.txt", "notes.txt"},
      {"docs/", "docs"},     {"a/..", "file"},       {fs::path(std::string("bad\xff\xfe.txt")), "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      // A sequence cut short gives one replacement character per byte, as
      // stored names have always had it.
      {fs::path(std::string("cut\xE2\x82.txt")), "cut\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {fs::path(std::string("a\xF0\x9F\x98")), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& r : names) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(client::file_name(r.path), r.name);
  }
  struct Mime {
    const char* name;
    std::optional<std::string> type;
  };
  const std::vector<Mime> types = {
      {"Report.PDF", "application/pdf"}, {"archive.tar.gz", std::nullopt}, {"README", std::nullopt},
      {"zip", "application/zip"},        {"name.", std::nullopt},           {"photo.JpEg", "image/jpeg"},
      {"clip.mov", "video/quicktime"},
  };
  for (const auto& m : types) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(client::guess_mime(m.name), m.type);
  }
}

TEST(ViewNames, PeerTextBecomesOneSafeComponent) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::string long_stem(300, 'n');
  const std::string wide(200, '\xC3');  // cut inside a two-byte character must not split it
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  const std::vector<Row> rows = {
      {"", "file"},
      {".bashrc", "file.bashrc"},
      {"a/b:c\\d", "a_b_c_d"},
      {"../../x", "file.._.._x"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {long_stem + ".txt", std::string(251, 'n') + ".txt"},
      {accents, accents.substr(0, 254)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in.size());
    EXPECT_EQ(view_name(r.in), r.out);
    EXPECT_LE(view_name(r.in).size(), kMaxViewName);
  }
  (void)wide;
}

// A sized reader passes a source of exactly the announced length through
// and fails, once and for good, on one that ends early or runs on.
TEST(SizedSources, OnlyTheAnnouncedLengthPasses) {
  struct Row {
    const char* name;
    std::size_t actual;
    std::uint64_t announced;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"empty as announced", 0, 0, false}, {"exact", 20'000, 20'000, false}, {"cut short", 10'000, 20'000, true},
      {"cut to nothing", 0, 5, true},      {"grown", 20'001, 20'000, true},   {"grown from nothing", 1, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<std::uint8_t> bytes(r.actual, 0x5a);
    ovra_envelope::SpanSource inner(bytes);
    files::SizedSource src(inner, r.announced);
    std::vector<std::uint8_t> buf(4'096);
    std::uint64_t total = 0;
    std::optional<ovra_envelope::IoError> failure;
    for (;;) {
      auto n = src.read(buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(src.changed(), r.changed);
    EXPECT_EQ(failure.has_value(), r.changed);
    EXPECT_LE(total, r.announced);
    if (!r.changed) {
      EXPECT_EQ(total, r.announced);
    }
  }
  EXPECT_EQ(files::changed_error(), ClientError::invalid_input("the file changed while it was being read"));
}

// A reader that does something to its file just before the read numbered
// `at` (0: the first).
class ActingSource final : public ovra_envelope::ByteSource {
 public:
  ActingSource(ovra_envelope::ByteSource& inner, int at, std::function<void()> act)
      : inner_(inner), at_(at), act_(std::move(act)) {}
  ovra_envelope::ReadResult read(std::span<std::uint8_t> out) override {
    if (reads_++ == at_ && act_) act_();
    return inner_.read(out);
  }

 private:
  ovra_envelope::ByteSource& inner_;
  int at_;
  std::function<void()> act_;
  int reads_ = 0;
};

// Over a file, the sized reader also compares what identifies the file's
// content when its end is read with what did when it was opened: a file
// rewritten in place at the same length (before the first read or
// halfway), or whose modification time alone moved, is refused; one left
// alone passes whole.
TEST(SizedSources, AFileRewrittenAtTheSameLengthIsRefused) {
  LocalProfile p;
  const fs::path path = p.root() / "source.bin";
  const std::string before(40'000, 'a');
  const std::string after(40'000, 'b');
  const timespec day_back[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86'400, 0}};
  const auto rewrite = [&] {
    write_file(path, after);  // same length, other bytes, in place
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), day_back, 0), 0);
  };
  struct Row {
    const char* name;
    int at;
    std::function<void()> act;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"left alone", 0, nullptr, false},
      {"rewritten before the first read", 0, rewrite, true},
      {"rewritten halfway", 3, rewrite, true},
      {"modification time moved", 3, [&] { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), day_back, 0), 0); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(path, before);
    auto f = files::File::open_read(path);
    ASSERT_TRUE(f) << f.error();
    files::BufferedSource file(*f);
    ActingSource acting(file, r.at, r.act);
    files::SizedSource src(acting, before.size(), *f);
    std::vector<std::uint8_t> buf(4'096);
    std::string read;
    std::optional<ovra_envelope::IoError> failure;
    for (;;) {
      auto n = src.read(buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      read.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(src.changed(), r.changed);
    EXPECT_EQ(failure.has_value(), r.changed);
    if (failure) {
      EXPECT_EQ(failure->message, "the file changed while it was being read");
    } else {
      EXPECT_TRUE(read == before);
    }
  }
}

class FileEnvelopes : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) { return p_.root() / name; }
  // This device's own keys as the only signers.
  ovra_envelope::SignerLookup own_signer() {
    auto keys = device_keys(p_.client(), 1);
    EXPECT_TRUE(keys);
    auto vk = keys->first.verifying_key();
    return [vk](const ovra_crypto::Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
      if (fp == vk.fingerprint()) return vk;
      return std::nullopt;
    };
  }
  ovra_crypto::KemSecretKey own_kem() {
    auto keys = device_keys(p_.client(), 1);
    EXPECT_TRUE(keys);
    return keys->second;
  }

  LocalProfile p_;
};

TEST_F(FileEnvelopes, SealAndOpenRoundTripWithMetadata) {
  for (const std::string& body : {std::string(), std::string("x"), std::string(3 * kFileChunk + 7, 'q')}) {
    SCOPED_TRACE(body.size());
    write_file(file("Report.PDF"), body);
    auto sealed = encrypt_file_offline(p_.client(), file("Report.PDF"), file("sealed"));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->plaintext_len, body.size());
    EXPECT_EQ(sealed->envelope_len, fs::file_size(file("sealed")));
    auto opened = decrypt_to(p_.client(), file("sealed"), file("new/dir/out"), own_kem(), own_signer());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->meta.kind, 2);
    EXPECT_EQ(opened->meta.name, "Report.PDF");
    EXPECT_EQ(opened->meta.mime, "application/pdf");
    EXPECT_EQ(opened->meta.size, body.size());
    EXPECT_EQ(read_file(file("new/dir/out")), body);
  }
  // Without a server, the file is opened with this device's keys as signers.
  auto d = decrypt_file(p_.client(), file("sealed"), file("again"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->signed_by, "you");
  EXPECT_EQ(d->name, "Report.PDF");
  EXPECT_TRUE(temporaries(p_.root()).empty());
}

TEST_F(FileEnvelopes, FailuresLeaveTheDestinationAsItWas) {
  write_file(file("in.txt"), "new content");
  write_file(file("out"), "old output");
  // Sealing into a directory that does not exist creates nothing.
  auto missing = encrypt_file_offline(p_.client(), file("in.txt"), file("nowhere/out"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Io);
  EXPECT_FALSE(fs::exists(file("nowhere")));
  // A missing input.
  auto gone = encrypt_file_offline(p_.client(), file("absent"), file("out"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(read_file(file("out")), "old output");

  // An envelope altered in its last chunk opens nothing under the name.
  ASSERT_TRUE(encrypt_file_offline(p_.client(), file("in.txt"), file("sealed")));
  std::string env = read_file(file("sealed"));
  env[env.size() - 300] = static_cast<char>(env[env.size() - 300] ^ 1);
  write_file(file("tampered"), env);
  auto bad = decrypt_to(p_.client(), file("tampered"), file("out"), own_kem(), own_signer());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::Envelope);
  // Signed by a key nobody vouches for.
  auto unknown = decrypt_to(p_.client(), file("sealed"), file("out"), own_kem(),
                            [](const ovra_crypto::Digest&) { return std::optional<ovra_crypto::VerifyingKey>(); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ClientError::Kind::Envelope);
  EXPECT_EQ(read_file(file("out")), "old output");
  EXPECT_TRUE(temporaries(p_.root()).empty());

  // Success replaces the old output whole.
  ASSERT_TRUE(decrypt_to(p_.client(), file("sealed"), file("out"), own_kem(), own_signer()));
  EXPECT_EQ(read_file(file("out")), "new content");
  // Files of the profile are refused as input.
  auto inside = encrypt_file(p_.client(), p_.dir() / "state.bin", file("x"), {});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), ClientError::invalid_input("this file was shared with saving disabled"));
}

// Missing directories on the way to a destination: an opening may have
// them made, sealing may not; either way the nearest existing directory,
// links resolved, must lie outside the profile, and nothing is created by
// the check itself.
TEST_F(FileEnvelopes, MissingDirectoriesOfADestinationAreJudgedByTheirNearestExistingOne) {
  fs::create_directory_symlink(p_.dir(), file("profile-link"));
  const std::string inside = "the destination is inside the profile";
  struct Row {
    fs::path dest;
    std::optional<std::string> refusal;  // none: accepted when made, Io when it must exist
  };
  const std::vector<Row> rows = {
      {file("missing/deeper/out"), std::nullopt},
      {p_.dir() / "missing" / "out", inside},
      {p_.dir() / "tmp" / "missing" / "deeper" / "out", inside},
      {file("profile-link/missing/out"), inside},
      {file("missing/../profile/out"), "destination"},
  };
  using files::DestinationDir;
  for (const Row& r : rows) {
    for (const DestinationDir rule : {DestinationDir::MustExist, DestinationDir::MayBeMade}) {
      SCOPED_TRACE(r.dest.string() + (rule == DestinationDir::MayBeMade ? " made" : " must exist"));
      auto ok = files::check_destination(p_.dir(), r.dest, rule);
      if (r.refusal) {
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), ClientError::invalid_input(*r.refusal));
      } else if (rule == DestinationDir::MayBeMade) {
        EXPECT_TRUE(ok) << ok.error();
      } else {
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().to_string(), "i/o: No such file or directory");
      }
    }
  }
  EXPECT_FALSE(fs::exists(file("missing")));
  EXPECT_FALSE(fs::exists(p_.dir() / "missing"));
}

// The profile reached through a bind mount (`mount --bind profile view`)
// has paths of its own but is the same directory: a destination there,
// also through directories yet to be made, is inside the profile, and so
// is an input there; the profile's files stay as they were.
TEST_F(FileEnvelopes, AProfileReachedThroughABindMountIsInsideIt) {
  const std::string keystore = read_file(p_.dir() / "keystore.json");
  ovra_testing::BindMount view(p_.dir(), file("view"));
  if (!view.mounted()) GTEST_SKIP() << view.why();
  ASSERT_EQ(read_file(file("view") / "keystore.json"), keystore);
  const std::vector<fs::path> inside = {
      file("view") / "keystore.json",
      file("view") / "new",
      file("view") / "tmp" / "new",
      file("view") / "missing" / "deeper" / "out",
  };
  using files::DestinationDir;
  for (const fs::path& dest : inside) {
    for (const DestinationDir rule : {DestinationDir::MustExist, DestinationDir::MayBeMade}) {
      SCOPED_TRACE(dest.string() + (rule == DestinationDir::MayBeMade ? " made" : " must exist"));
      auto ok = files::check_destination(p_.dir(), dest, rule);
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error(), ClientError::invalid_input("the destination is inside the profile"));
    }
  }
  EXPECT_TRUE(is_protected_path(p_.client(), file("view") / "state.bin"));
  EXPECT_TRUE(is_protected_path(p_.client(), file("view")));
  EXPECT_FALSE(is_protected_path(p_.client(), p_.root()));
  write_file(file("plain.txt"), "plain");
  ASSERT_TRUE(encrypt_file_offline(p_.client(), file("plain.txt"), file("sealed")));
  auto opened = decrypt_file(p_.client(), file("sealed"), file("view") / "keystore.json");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ClientError::invalid_input("the destination is inside the profile"));
  auto sealed = encrypt_file(p_.client(), file("view") / "state.bin", file("x"), {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), ClientError::invalid_input("this file was shared with saving disabled"));
  EXPECT_EQ(read_file(p_.dir() / "keystore.json"), keystore);
  EXPECT_FALSE(fs::exists(p_.dir() / "missing"));
  EXPECT_TRUE(temporaries(p_.dir()).empty());
}

// The opened plaintext is written on a second thread: a write that fails
// there (here: the file size limit, 1 MiB, reached in the second chunk)
// fails the opening, and neither the destination nor a temporary file
// stays.
TEST_F(FileEnvelopes, AFailedWriteBehindFailsTheOpening) {
  std::string big(3 * 1'048'576 + 17, 'q');
  write_file(file("big.bin"), big);
  ASSERT_TRUE(encrypt_file_offline(p_.client(), file("big.bin"), file("sealed")));
  ::rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ::rlimit small = old;
  small.rlim_cur = 1'048'576 + 4'096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = decrypt_to(p_.client(), file("sealed"), file("out.bin"), own_kem(), own_signer());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ClientError::Kind::Envelope) << cut.error();
  EXPECT_FALSE(fs::exists(file("out.bin")));
  EXPECT_TRUE(temporaries(p_.root()).empty());
  ASSERT_TRUE(decrypt_to(p_.client(), file("sealed"), file("out.bin"), own_kem(), own_signer()));
  EXPECT_TRUE(read_file(file("out.bin")) == big);
}

// With no thread to be had (a default stack larger than the address space),
// an opening writes its output in its own thread: whole, or not at all when
// a write fails. Before, the writer's thread threw out of the client.
TEST_F(FileEnvelopes, OpeningsWithoutAWriterThreadStillWriteOrFailCleanly) {
  std::string big(3 * 1'048'576 + 17, 'q');
  write_file(file("big.bin"), big);
  ASSERT_TRUE(encrypt_file_offline(p_.client(), file("big.bin"), file("sealed")));
  const auto key = own_kem();
  const auto signer = own_signer();

  pthread_attr_t normal;
  ASSERT_EQ(::pthread_getattr_default_np(&normal), 0);
  pthread_attr_t huge;
  ASSERT_EQ(::pthread_attr_init(&huge), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{127} << 40), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  bool no_threads = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    no_threads = true;
  }

  auto opened = decrypt_to(p_.client(), file("sealed"), file("out.bin"), key, signer);
  ::rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ::rlimit small = old;
  small.rlim_cur = 1'048'576 + 4'096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto cut = decrypt_to(p_.client(), file("sealed"), file("cut.bin"), key, signer);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  ::pthread_setattr_default_np(&normal);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&normal);
  ASSERT_TRUE(no_threads) << "threads could still be started";
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(read_file(file("out.bin")) == big);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ClientError::Kind::Envelope) << cut.error();
  EXPECT_FALSE(fs::exists(file("cut.bin")));
  EXPECT_TRUE(temporaries(p_.root()).empty());
}

// Past 32 MiB the writer drops what reached the disk from the page cache
// as it goes; the bytes read back whole, across the dropped ranges.
TEST_F(FileEnvelopes, LongOutputsAreWrittenOutWhole) {
  std::string big(48 * 1'048'576 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(file("long.bin"), big);
  ASSERT_TRUE(encrypt_file_offline(p_.client(), file("long.bin"), file("sealed")));
  auto opened = decrypt_to(p_.client(), file("sealed"), file("out.bin"), own_kem(), own_signer());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(read_file(file("out.bin")) == big);
  EXPECT_TRUE(temporaries(p_.root()).empty());
}

TEST_F(FileEnvelopes, ViewsWhoseDeletionFailsStayListed) {
  // A non-empty directory under a view's path cannot be removed as a file.
  const fs::path stuck = p_.client().view_dir() / "stuck";
  fs::create_directories(stuck / "inside");
  const fs::path plain = p_.client().view_dir() / "plain";
  write_file(plain, "plaintext");
  const std::int64_t t = now();
  p_.state().protected_views = {{stuck.string(), t - 1}, {plain.string(), t - 1}, {"/nonexistent/view", t - 1}};
  const PurgeOutcome out = purge_state(p_.state(), p_.client().view_dir(), t);
  EXPECT_EQ(out.views_dropped, 2u);
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(p_.state().protected_views, (std::vector<ProtectedView>{{stuck.string(), t - 1}}));
  // The lock removes the whole view directory, and then the entry goes.
  ASSERT_TRUE(close_protected_views(p_.client()));
  EXPECT_TRUE(p_.state().protected_views.empty());
  EXPECT_FALSE(fs::exists(p_.client().view_dir()));
}

}  // namespace
