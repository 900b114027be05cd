// Where the services are: the defaults and their environment overrides.
#include "common/services.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace {

using testing_support::ScopedEnv;

// Runs each case through unset, empty and set variables. Empty must behave like unset, and both
// trailing slashes of the builds address must go, not just one.
TEST(Services, DefaultsAndOverrides) {
  struct Case {
    std::optional<std::string> builds, graphql, ca;
    std::string want_builds, want_graphql;
    std::optional<std::string> want_ca;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "https://builds.bepinex.dev/projects/bepinex_be",
       "https://api.nexusmods.com/v2/graphql", std::nullopt},
      {"", "", "", "https://builds.bepinex.dev/projects/bepinex_be",
       "https://api.nexusmods.com/v2/graphql", std::nullopt},
      {"http://127.0.0.1:9/projects/bepinex_be//", "http://127.0.0.1:9/v2/graphql", "/tmp/ca.pem",
       "http://127.0.0.1:9/projects/bepinex_be", "http://127.0.0.1:9/v2/graphql", "/tmp/ca.pem"},
  };
  for (const auto& c : cases) {
    ScopedEnv builds("QMM_BEPINEX_BUILDS_URL", c.builds);
    ScopedEnv graphql("QMM_NEXUS_GRAPHQL_URL", c.graphql);
    ScopedEnv ca("QMM_CA_FILE", c.ca);
    // Needed in each round: the addresses are cached for the whole process, so without it the
    // getters would still answer with an earlier case's values.
    services::reread_environment();
    EXPECT_EQ(services::bepinex_builds_page(), c.want_builds);
    EXPECT_EQ(services::nexus_graphql_url(), c.want_graphql);
    EXPECT_EQ(services::extra_ca_file(), c.want_ca);
  }
}

// Shows that a change to the environment after reading has no effect.
TEST(Services, ReadOnce) {
  ScopedEnv builds("QMM_BEPINEX_BUILDS_URL", "https://one.example/b");
  services::reread_environment();
  // Set after the reread, so the getter must still give the first address; "two.example" would
  // mean it went back to the environment.
  ScopedEnv later("QMM_BEPINEX_BUILDS_URL", "https://two.example/b");
  EXPECT_EQ(services::bepinex_builds_page(), "https://one.example/b");
}

}  // namespace
