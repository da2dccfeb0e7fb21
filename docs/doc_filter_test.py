#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How docs/doc_filter.py reads a header's comments, one case a check (ctest doc_filter)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_filter import filter_header  # noqa: E402

HEADER = """// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the file is for.

#include <string>

namespace orvane {

// ---------------------------------------------------------------------------------------
// Settings store
// ---------------------------------------------------------------------------------------

// How it went.
//   approved   the owner approved
//   cancelled  the owner declined
//              or cancelled
enum class Outcome { approved, cancelled };

enum class Kind {
  none = 0,  // "": no failure
  network,   // "network": the server could not be
             // reached
};

class Api {
 public:
  Api(int x) : x_(x) {}  // NOLINT: implicit

  // Which one.
  enum class Type { a, b } type = Type::a;

  // --- Configuration ---------------------------------------------------------------------

  // Stores "Account state unreadable: <cause>" as is, PKCS#11 too.
  // Kinds: storage, network,
  //   timeout, cancelled
  void configure();

 private:
  int x_;
};

inline int Api::size() const { return 0; }

}  // namespace orvane
"""


class DocFilter(unittest.TestCase):
    def setUp(self):
        self.out = filter_header("include/orvane/platform.h", HEADER).split("\n")

    def line(self, text):
        return next(l for l in self.out if text in l)

    def test_licence_line_stays_a_plain_comment(self):
        self.assertEqual(self.out[0], "// SPDX-License-Identifier: Apache-2.0")

    def test_first_block_describes_the_file(self):
        self.assertEqual(self.out[2:4], ["/// \\file", "/// What the file is for."])

    def test_dividers_and_their_titles_are_no_documentation(self):
        self.assertIn("// Settings store", self.out)
        self.assertFalse(any(l.startswith("///") and "----" in l for l in self.out))

    def test_a_section_title_chooses_the_topic(self):
        self.assertIn("/** \\addtogroup state_store", self.out)

    def test_trailing_comments_describe_their_member_with_continuations(self):
        self.assertIn('none = 0,  ///< "": no failure', self.line("none = 0"))
        self.assertIn("///< reached", self.out[self.out.index(self.line("network,")) + 1])

    def test_a_one_line_enum_takes_its_descriptions_from_its_table(self):
        self.assertIn("  approved,  ///< the owner approved", self.out)
        self.assertIn("  cancelled,  ///< the owner declined or cancelled", self.out)
        self.assertNotIn("///   approved   the owner approved", self.out)

    def test_nolint_stays_plain(self):
        self.assertIn("// NOLINT: implicit", self.line("Api(int x)"))

    def test_a_divider_in_a_class_opens_a_named_section_closed_at_private(self):
        i = self.out.index("  /// \\name Configuration")
        close = self.out.index("  /** @} */", i)
        self.assertLess(close, self.out.index(" private:"))

    def test_quoted_text_is_kept_and_commands_are_escaped_outside_quotes(self):
        self.assertIn('"Account state unreadable: <cause>" as is, PKCS\\#11', self.line("Stores"))

    def test_an_indented_line_after_a_comma_goes_on_with_the_sentence(self):
        self.assertEqual(self.out[self.out.index("  /// Kinds: storage, network,") + 1], "  /// timeout, cancelled")

    def test_an_enum_declared_with_a_member_describes_both(self):
        i = self.out.index("  enum class Type { a, b };")
        self.assertEqual(self.out[i - 1], "  /// Which one.")
        self.assertEqual(self.out[i + 1 : i + 3], ["  /// Which one.", "  Type type = Type::a;"])

    def test_definitions_outside_the_class_are_left_out(self):
        self.assertTrue(self.line("Api::size").startswith("/** \\cond */"))


if __name__ == "__main__":
    unittest.main()
