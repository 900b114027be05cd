/*
 * Checks mod_slug against a table of names and expected slugs, including names that leave nothing.
 */
#include "manager/mod_id.h"

#include <gtest/gtest.h>

namespace manager {
namespace {

TEST(ModSlug, Examples) {
  // A non-ASCII first letter gives no leading dash: "\xC3\xA9lan vital" becomes "lan-vital".
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Cool_Mod ver1.2", "my-cool-mod-ver1-2"},
      {"--Hello--World--", "hello-world"},
      {"cool_mod-beta", "cool-mod-beta"},
      {"my \xE2\x80\x83 MOD", "my-mod"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {"\xC3\xA9lan vital", "lan-vital"},
      {"\xC3\x9Fig", "ig"},
      {"___", ""},
      {"", ""},
      {"ABC123", "abc123"},
  };
  for (const Case& c : cases) EXPECT_EQ(mod_slug(c.name), c.slug) << c.name;
}

}  // namespace
}  // namespace manager
