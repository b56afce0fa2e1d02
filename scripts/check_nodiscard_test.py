#!/usr/bin/env python3
"""The [[nodiscard]] check on a small header: what it must name, what it
must leave alone, and that --fix leaves nothing to name."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_nodiscard  # noqa: E402

HEADER = r'''
#pragma once
#include <functional>
namespace ovra_client {
inline constexpr std::size_t kLimit = 65'536;  // a digit separator, not a character
const char* const kQuote = "Result<int> quoted(";
// Result<int> in_a_comment();
Result<void> plain(int x);
static Result<std::pair<int, int>> with_specifier(int x);
ovra_json::Result<Record> qualified(const Value& v);
template <class T>
Result<T> templated(std::string_view path,
                    int limit = 3);
template <std::integral T>
  requires(!std::same_as<T, bool> && sizeof(T) <= 8)
Result<void> constrained(const Value& v, T& out) {
  return {};
}
[[nodiscard]] Result<void> marked();
[[nodiscard]] static Result<void> marked_static();
using Producer = std::function<Result<void>(int)>;
using Alias = Result<int>;
struct Holder {
  Result<int> field;
  std::optional<Result<void>> maybe;
  virtual Result<void> member() = 0;
  static ovra_json::Result<Holder> deserialize(const Value& v);
  [[nodiscard]] Result<int> marked_member() const;
  int inline_body() const {
    Result<int> local(3);
    return local.value();
  }
};
}  // namespace ovra_client
'''

MISSING = ["plain", "with_specifier", "qualified", "templated", "constrained", "member", "deserialize"]


class CheckNodiscard(unittest.TestCase):
    def write(self, root):
        path = pathlib.Path(root) / "include" / "fixture.h"
        path.parent.mkdir()
        path.write_text(HEADER, encoding="utf-8")
        return path

    def test_names_every_unmarked_declaration_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            _, found = check_nodiscard.findings(self.write(root))
            self.assertEqual([name for _, _, name in found], MISSING)
            self.assertEqual(check_nodiscard.main([root]), 1)

    def test_fix_marks_them_all(self):
        with tempfile.TemporaryDirectory() as root:
            path = self.write(root)
            self.assertEqual(check_nodiscard.main(["--fix", root]), 0)
            self.assertEqual(check_nodiscard.findings(path)[1], [])
            text = path.read_text(encoding="utf-8")
            self.assertIn("template <class T>\n[[nodiscard]] Result<T> templated(", text)
            self.assertIn("sizeof(T) <= 8)\n[[nodiscard]] Result<void> constrained(", text)
            self.assertIn("[[nodiscard]] static Result<std::pair<int, int>> with_specifier", text)
            self.assertIn("  [[nodiscard]] virtual Result<void> member() = 0;", text)
            self.assertIn("    Result<int> local(3);", text)  # a local variable is left alone
            self.assertEqual(check_nodiscard.main([root]), 0)

    def test_a_directory_without_public_headers_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(check_nodiscard.main([root]), 2)


if __name__ == "__main__":
    unittest.main()
