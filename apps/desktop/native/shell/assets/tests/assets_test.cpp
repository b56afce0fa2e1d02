// Serving the embedded page: the path rules, the security-policy header with
// the injected scripts' hashes, and the embedded bytes themselves.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "morvex/shell/assets.h"
#include "morvex/shell/commands.h"
#include "morvex/shell/config.h"
#include "morvex/shell/embedded_tables.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace morvex_shell;
using morvex_test::read_file;

namespace {

// SHA-256 and base64 through OpenSSL, independent of the shell's own code.
std::string openssl_hash_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte: a 32-byte digest needs 4 *
  // 11 + 1 = 45. The count it returns, 44, leaves the NUL out, and the string is built from that
  // count.
  std::vector<unsigned char> b64(4 * ((len + 2) / 3) + 1);
  int n = EVP_EncodeBlock(b64.data(), digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

// Cuts a policy at each ";" and drops the spaces in front of a directive: "a b; c;" gives "a b"
// and "c". Order is kept, so tests can compare whole lists.
std::vector<std::string> split_policy(const std::string& policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto semi = policy.find(';', start);
    // Without a further ";" the length is huge and substr stops at the end of the text, so an
    // unterminated last directive is still returned.
    std::string d = policy.substr(start, semi - start);
    d.erase(0, d.find_first_not_of(' '));
    if (!d.empty()) out.push_back(d);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

std::vector<unsigned char> brotli(const std::string& text) {
  // This variable is the buffer's capacity when passed in and the stream's real length afterwards,
  // which is why the vector is cut to it below.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Built on first use and shared by the tests, which only read it. The last argument asks for a
// context that is not a development one.
const AppContext& context() {
  static const AppContext c = build_app_context(page_files(), injected_script_files(), false);
  return c;
}

std::string body_text(const AssetAnswer& a) { return {a.body.begin(), a.body.end()}; }

// Every "plugin:NAME|COMMAND" in a text, names of lower-case letters and "_".
std::vector<std::string> plugin_command_names(const std::string& text) {
  auto word_end = [&](std::size_t i) {
    while (i < text.size() && (std::islower(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    return i;
  };
  std::vector<std::string> out;
  // "plugin:" is 7 characters long. In "plugin:dialog|open" the bar is found at 13 and the command
  // ends at 18. The search moves on by one character after each hit, so a rejected match cannot
  // hide a later one.
  for (std::size_t at = text.find("plugin:"); at != std::string::npos; at = text.find("plugin:", at + 1)) {
    std::size_t bar = word_end(at + 7);
    if (bar == at + 7 || bar >= text.size() || text[bar] != '|') continue;
    std::size_t end = word_end(bar + 1);
    if (end > bar + 1) out.push_back(text.substr(at, end - at));
  }
  return out;
}

}  // namespace

// The escape rows fix how decoding and UTF-8 repair meet: "%ff" is one bad byte and leaves the "A"
// after it intact, while the cut-off sequence "%e2%82" becomes a single U+FFFD, not two. The
// literal is split before "A" because a hex escape would otherwise take that letter as another
// digit.
TEST(AssetPath, RequestAddressesBecomePaths) {
  struct Row {
    std::string_view address, path;
  } rows[] = {
      {"morvex://app", "index.html"},
      {"morvex://app/", "index.html"},
      {"morvex://app/index", "index"},
      {"morvex://app/settings/", "settings"},
      {"morvex://app/index.html?a#b", "index.html"},
      {"morvex://app/index.html#b?c", "index.html"},
      {"morvex://app/assets/a%20b.js", "assets/a b.js"},
      {"morvex://app/%2e%2e/x", "../x"},
      {"morvex://app/%ff%41", "\xEF\xBF\xBD" "A"},
      {"morvex://app/%e2%82", "\xEF\xBF\xBD"},
      {"morvex://app/%zz", "%zz"},
      {"/settings", "settings"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(asset_path(r.address), r.path);
  }
}

TEST(ServeAsset, PageRequestsAnswerAsThePageRulesSay) {
  // The built page the program embeds and the window tests' fixture page.
  struct Table {
    std::span<const EmbeddedFile> files;
    const char* dir;
  } tables[] = {{page_files(), MORVEX_PAGE_DIR}, {fixture_page_files(), MORVEX_FIXTURE_PAGE_DIR}};
  const auto& c = context();
  for (const auto& t : tables) {
    std::string index = read_file(fs::path(t.dir) / "index.html");
    // These addresses reach the start page by different rules: the empty path, the ".html" suffix,
    // the dropped query, and the last fallback for "settings" and "assets/x.js", which is why even
    // the ".js" address expects "text/html".
    for (std::string_view address :
         {"morvex://app", "morvex://app/", "morvex://app/index", "morvex://app/settings",
          "morvex://app/index.html?a#b", "morvex://app/assets/x.js"}) {
      SCOPED_TRACE(std::string(t.dir) + " " + std::string(address));
      AssetAnswer a = serve_asset(t.files, c.policy, address);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.content_type, "text/html");
      // Byte equality also shows that the page files hold no nonce placeholder, since serving
      // would have replaced it.
      EXPECT_EQ(body_text(a), index);
      ASSERT_TRUE(a.policy.has_value());
    }
  }
  // An entry matched exactly keeps its own type and carries no policy, in contrast to the ".js"
  // address above that fell back to the page.
  AssetAnswer script = serve_asset(fixture_page_files(), c.policy, "morvex://app/assets/fixture.js");
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_FALSE(script.policy.has_value());
  EXPECT_EQ(body_text(script), read_file(fs::path(MORVEX_FIXTURE_PAGE_DIR) / "assets/fixture.js"));
  EXPECT_EQ(serve_asset(fixture_page_files(), c.policy, "morvex://app/assets/fixture.css").content_type,
            "text/css");
}

// The table has no "/index.html", so all four keys tried for "settings" fail. The message names
// the path after the rules, without the query.
TEST(ServeAsset, NothingToServeAnswers500WithThePath) {
  std::string css = "body{}";
  // The table entry only views these bytes, so the vector has to stay alive while the table is
  // used.
  auto stored = brotli(css);
  EmbeddedFile only_css[] = {{"/a.css", stored, css.size()}};
  AssetAnswer a = serve_asset(only_css, context().policy, "morvex://app/settings?x");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(body_text(a), "asset not found: settings");
  EXPECT_FALSE(a.policy.has_value());
}

TEST(ServeAsset, AStreamThatDoesNotDecompressCountsAsMissing) {
  std::string html = "<!doctype html><p>hello</p>";
  auto good = brotli(html);
  // Two bytes less leaves the decoder asking for input that does not come; the extra zero byte in
  // the next case follows a complete stream. Both must be refused, the second although the text
  // itself decodes.
  auto truncated = std::vector<unsigned char>(good.begin(), good.end() - 2);
  auto trailing = good;
  trailing.push_back(0);
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  for (const auto* stored : {&truncated, &trailing, &flipped}) {
    EmbeddedFile table[] = {{"/index.html", *stored, html.size()}};
    auto a = serve_asset(table, context().policy, "morvex://app/");
    if (a.status == 200) {
      // A flipped byte may still decode; it must then not be taken for the original.
      EXPECT_NE(body_text(a), html);
    } else {
      EXPECT_EQ(body_text(a), "asset not found: index.html");
    }
  }
  // Checked directly as well, because the loop would accept status 200 with a different body. The
  // last line shows that the unaltered stream is fine, so the refusals come from the damage.
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  ASSERT_TRUE(brotli_decompress(good).has_value());
}

TEST(HeaderPolicy, SevenDirectivesWithTheInjectedScriptsHashes) {
  const auto& c = context();
  AssetAnswer a = serve_asset(page_files(), c.policy, "morvex://app/");
  ASSERT_TRUE(a.policy.has_value());
  auto directives = split_policy(*a.policy);
  ASSERT_EQ(directives.size(), 7u) << *a.policy;

  std::vector<fs::path> scripts;
  for (const auto& f : fs::directory_iterator(MORVEX_SCRIPTS_DIR)) scripts.push_back(f.path());
  // A directory is listed in no fixed order, while the policy lists the hashes in a fixed one;
  // sorting by path gives the order expected here.
  std::sort(scripts.begin(), scripts.end());
  ASSERT_EQ(scripts.size(), 4u);
  std::string script_src = "script-src 'self'";
  // The hashes are computed from the script files on disk, so a script embedded with even one byte
  // changed would fail the comparison.
  for (const auto& s : scripts) script_src += " " + openssl_hash_source(read_file(s));

  const std::string server = MORVEX_DEFAULT_SERVER;
  std::vector<std::string> expected = {
      "default-src 'self'",
      script_src,
      "worker-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
      "media-src 'self' mediastream: blob:",
      "connect-src 'self' ipc: http://ipc.localhost " + server,
  };
  // Compares order as well as content, both of the directives and of the sources within each.
  EXPECT_EQ(directives, expected);
  EXPECT_EQ(a.policy->find("1430"), std::string::npos);
  EXPECT_EQ(a.policy->find("1420"), std::string::npos);
}

// The page holds two script placeholders with a style placeholder between them, to show that
// script placeholders share one nonce.
TEST(HeaderPolicy, NoncePlaceholdersGetFreshNonces) {
  std::string html = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                     "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                     "\"></style><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>";
  auto stored = brotli(html);
  EmbeddedFile table[] = {{"/index.html", stored, html.size()}};
  // "script-src" starts without "'self'" and "style-src" with it, so both branches of adding a
  // source are covered.
  PolicySettings settings{{{"script-src", {"'none'"}}, {"style-src", {"'self'"}}}, {"'sha256-x'"}};
  auto a = serve_asset(table, settings, "morvex://app/");
  std::string body = body_text(a);
  EXPECT_EQ(body.find("__MORVEX"), std::string::npos);
  // Skips the 7 characters of nonce=" to land on the first digit; the value runs to the closing
  // quote.
  auto n1 = body.find("nonce=\"") + 7;
  std::string script_nonce = body.substr(n1, body.find('"', n1) - n1);
  ASSERT_FALSE(script_nonce.empty());
  EXPECT_TRUE(std::all_of(script_nonce.begin(), script_nonce.end(), ::isdigit));
  // Searching from "</style>" on passes over the first script, so only the second one can match.
  EXPECT_NE(body.find("nonce=\"" + script_nonce + "\"></script>", body.find("</style>")),
            std::string::npos);  // one nonce for every script placeholder
  // Shows the whole order: "'self'" put in front, the configured source kept, then the nonce, and
  // the global hash last.
  EXPECT_NE(a.policy->find("script-src 'self' 'none' 'nonce-" + script_nonce + "' 'sha256-x';"),
            std::string::npos)
      << *a.policy;
  EXPECT_NE(a.policy->find("style-src 'self' 'nonce-"), std::string::npos);
}

TEST(EmbeddedFiles, EveryFileDecompressesToItsBuiltBytes) {
  struct Table {
    std::span<const EmbeddedFile> files;
    const char* dir;
  } tables[] = {{page_files(), MORVEX_PAGE_DIR}, {fixture_page_files(), MORVEX_FIXTURE_PAGE_DIR}};
  for (const auto& t : tables) {
    std::size_t on_disk = 0;
    for (const auto& f : fs::recursive_directory_iterator(t.dir)) on_disk += f.is_regular_file();
    // The loop below checks only what the table holds; the count catches a built file that was not
    // embedded.
    EXPECT_EQ(t.files.size(), on_disk);
    for (const auto& f : t.files) {
      SCOPED_TRACE(f.key);
      auto bytes = brotli_decompress(f.stored);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), f.size);
      // The key's leading "/" is dropped because joining a directory with an absolute path would
      // discard the directory.
      std::string built = read_file(fs::path(t.dir) / f.key.substr(1));
      // Where char is signed, a byte such as 0xFF would compare as -1 against 255 without the
      // cast. Passing both ends also makes a difference in length fail.
      EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), built.begin(), built.end(),
                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }
  }
}

TEST(EmbeddedFiles, InjectedScriptsAreCarriedAsWritten) {
  const auto& c = context();
  ASSERT_EQ(c.scripts.size(), 4u);
  for (const auto& s : c.scripts) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.source, read_file(fs::path(MORVEX_SCRIPTS_DIR) / s.name.substr(1)));
  }
}

TEST(EmbeddedFiles, ThePageWasBuiltForTheProgramsDefaultServer) {
  // The page offers the default server and reaches it under the header
  // policy: a page built for another server would name one the policy refuses.
  const std::string server = MORVEX_DEFAULT_SERVER;
  bool named = false;
  for (const auto& f : page_files()) {
    auto bytes = brotli_decompress(f.stored);
    ASSERT_TRUE(bytes.has_value()) << f.key;
    // One file naming the server is enough; the text is searched by length, so zero bytes in
    // binary files do not end the search early.
    named = named || std::string(bytes->begin(), bytes->end()).find(server) != std::string::npos;
  }
  EXPECT_TRUE(named) << server;
}

TEST(EmbeddedFiles, ThePageAndTheInjectedScriptsCallExactlyTheGrantedCommands) {
  // Every shell or plugin command named in the built page or in the scripts
  // the shell injects is granted, and nothing else is.
  std::set<std::string> named;
  auto collect = [&](std::span<const EmbeddedFile> files, bool compressed) {
    for (const auto& f : files) {
      // Injected scripts are stored as plain text and are used directly; for the page's files this
      // text is replaced by the decompressed one.
      std::string text(f.stored.begin(), f.stored.end());
      if (compressed) {
        auto bytes = brotli_decompress(f.stored);
        // A failed assertion leaves only this lambda, so the comparison below still runs, on an
        // incomplete set.
        ASSERT_TRUE(bytes.has_value()) << f.key;
        text.assign(bytes->begin(), bytes->end());
      }
      for (auto& name : plugin_command_names(text)) named.insert(std::move(name));
    }
  };
  collect(page_files(), true);
  collect(injected_script_files(), false);
  // Both calls view the same constant array, so the two iterators form one range. Sets on both
  // sides make repeated uses and order irrelevant.
  std::set<std::string> granted(granted_commands().begin(), granted_commands().end());
  EXPECT_EQ(named, granted);
  // Being granted is not enough: this also requires the plugin and its command to be known to the
  // routing table.
  for (const auto& name : named) {
    EXPECT_TRUE(check_command(name, "main", true).has_value()) << name;
  }
}
