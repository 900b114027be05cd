/*
 * Checks the path functions against tables of literal paths that use both separators. describe
 * turns the list from split_components into one string, so a single comparison covers kinds, order
 * and text. The other tests call their functions directly, with paths to accept, paths to refuse,
 * and the rest expected once a leading name is removed.
 */
#include "common/path_components.h"

#include <gtest/gtest.h>

namespace paths {
namespace {

// Components written as one text: kind letter + text, e.g. "P:C: R N:a".
std::string describe(std::string_view path) {
  std::string out;
  for (const Component& c : split_components(path)) {
    if (!out.empty()) out += ' ';
    switch (c.kind) {
      case ComponentKind::kPrefix:
        out += "P:";
        break;
      case ComponentKind::kRoot:
        out += "R";
        // Skips the text appended after the switch, so "/a" and "\a" both give "R N:a".
        continue;
      case ComponentKind::kCurDir:
        out += ".";
        continue;
      case ComponentKind::kParentDir:
        out += "..";
        continue;
      case ComponentKind::kNormal:
        out += "N:";
        break;
    }
    out += c.text;
  }
  return out;
}

TEST(SplitComponents, Kinds) {
  struct Case {
    // A colon marks a drive only after one letter at the very start, so "1:a" and "a/C:b" hold
    // ordinary names.
    const char* path;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"a/b", "N:a N:b"},
      {"a\\b\\c.dll", "N:a N:b N:c.dll"},
      {"a//b///", "N:a N:b"},
      {"a/./b/.", "N:a N:b"},
      {"./a", ". N:a"},
      {".\\.\\a", ". N:a"},
      {"..", ".."},
      {"a/../b", "N:a .. N:b"},
      {"/a", "R N:a"},
      {"\\a", "R N:a"},
      {"/./a", "R N:a"},
      {"C:", "P:C:"},
      {"C:a", "P:C: N:a"},
      {"c:\\a", "P:c: R N:a"},
      {"1:a", "N:1:a"},
      {"a/C:b", "N:a N:C:b"},
      {"\\\\server\\share\\a", "P:\\\\server\\share R N:a"},
      {"//server/share", "P://server/share"},
      {"\\\\?\\C:\\x", "P:\\\\?\\C: R N:x"},
      {"...", "N:..."},
      {"a..b", "N:a..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.path), c.expected) << c.path;
}

TEST(EnclosedName, SafeAndUnsafe) {
  struct Case {
    // A std::string because the last case holds a NUL: a char pointer would end there and pass
    // just "a", which is accepted.
    std::string name;
    bool safe;
  } cases[] = {
      {"a/b.dll", true},
      {"a\\b.dll", true},
      {"./a/b", true},
      {"a/../b.dll", true},
      {"a/b/../../c", true},
      {"a/", true},
      {"../evil.dll", false},
      {"..\\evil.dll", false},
      {"a/../../evil", false},
      {"./../evil", false},
      {"..", false},
      {"/evil.dll", false},
      {"\\evil.dll", false},
      {"C:evil.dll", false},
      {"C:/evil.dll", false},
      {"\\\\server\\share\\evil", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = enclosed_name(c.name);
    EXPECT_EQ(got.has_value(), c.safe) << c.name;
    if (got) {
      // An accepted name comes back as given: "a/../b.dll" is not shortened.
      EXPECT_EQ(*got, c.name);
    }
  }
}

TEST(HasParentOrAbsoluteComponent, Cases) {
  EXPECT_FALSE(has_parent_or_absolute_component("a/b/c"));
  EXPECT_FALSE(has_parent_or_absolute_component("./a/x..y"));
  EXPECT_TRUE(has_parent_or_absolute_component("a/../b"));
  EXPECT_TRUE(has_parent_or_absolute_component("/a"));
  // A drive counts even with no root after it.
  EXPECT_TRUE(has_parent_or_absolute_component("D:a"));
}

TEST(StripLeadingComponent, Cases) {
  struct Case {
    const char* path;
    const char* name;
    // Empty when nothing may be stripped: the first component has another name, is "." or a root,
    // or has nothing after it.
    std::optional<std::string> expected;
  } cases[] = {
      {"BepInEx/plugins/a.dll", "bepinex", "plugins/a.dll"},
      {"plugins\\x\\y.dll", "Plugins", "x/y.dll"},
      {"MyMod/./lang//en.json", "MyMod", "lang/en.json"},
      {"MyMod.dll", "MyMod.dll", std::nullopt},
      {"MyMod/", "MyMod", std::nullopt},
      {"Other/a", "MyMod", std::nullopt},
      {"./MyMod/a", "MyMod", std::nullopt},
      {"/MyMod/a", "MyMod", std::nullopt},
      {"MyModX/a", "MyMod", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strip_leading_component(c.path, c.name), c.expected) << c.path;
}

}  // namespace
}  // namespace paths
