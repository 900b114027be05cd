/*
 * Answers where the outside services are from one process-wide copy of the environment settings.
 * The first getter call fills that copy under the mutex, and later calls reuse it until
 * reread_environment replaces it.
 */
#include "common/services.h"

#include <cstdlib>
#include <mutex>

namespace services {
namespace {

struct Addresses {
  std::string bepinex_builds_page;
  std::string nexus_graphql_url;
  std::optional<std::string> extra_ca_file;
};

// Set but empty counts as unset, so value_or falls back to the default.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Addresses read_environment() {
  Addresses a;
  a.bepinex_builds_page =
      env("QMM_BEPINEX_BUILDS_URL").value_or(std::string(kDefaultBepInExBuildsPage));
  // Stops at one character, so a value of only slashes ends as "/" and never as an empty string.
  while (a.bepinex_builds_page.size() > 1 && a.bepinex_builds_page.back() == '/')
    a.bepinex_builds_page.pop_back();
  a.nexus_graphql_url = env("QMM_NEXUS_GRAPHQL_URL").value_or(std::string(kDefaultNexusGraphqlUrl));
  a.extra_ca_file = env("QMM_CA_FILE");
  return a;
}

std::mutex mutex;
std::optional<Addresses> cached;

// A copy of the addresses, read from the environment on first use.
Addresses current() {
  std::lock_guard lock(mutex);
  if (!cached) cached = read_environment();
  // Returned by value while the lock is held, so a reread on another thread cannot change what the
  // caller got.
  return *cached;
}

}  // namespace

std::string bepinex_builds_page() { return current().bepinex_builds_page; }
std::string nexus_graphql_url() { return current().nexus_graphql_url; }
std::optional<std::string> extra_ca_file() { return current().extra_ca_file; }

void reread_environment() {
  std::lock_guard lock(mutex);
  cached = read_environment();
}

}  // namespace services
