// The Nexus update check: links the library mods that the catalogue does not
// claim (by the zip's MD5, else by name), refreshes every link, drops the
// links of mods that left the library and counts the updates.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"

namespace nexus {

struct NexusCheckSummary {
  std::uint64_t checked = 0;     // local-only mods in the listing
  std::uint64_t autoLinked = 0;  // links made in this run
  std::uint64_t updates = 0;     // links flagged updateAvailable after the clean-up
  std::uint64_t unlinked = 0;    // links dropped because their mod is no local-only mod
  std::string message;
  bool operator==(const NexusCheckSummary&) const = default;
};

// Command check_nexus_updates. Only the library listing and the loading and
// saving of nexus_links.json fail it (with their texts); every failure of the
// service is dropped, so without a connection the run still succeeds and
// saves the links as they were. Its message then says so: "Nexus: could not
// check for updates (<the failure's text>)." when no request gave a usable
// answer or the run gave up on the service: after a request that got no
// answer (no connection, a time limit), or once failed requests (an error
// status, a GraphQL error, an answer that cannot be read) have taken
// kNexusGiveUpAfter in a row, no further one is sent. So a service that is
// slow to fail holds the check for at most that plus one request's time
// limit, however many mods there are, while a working service is asked
// about every mod (its failures for single mods do not add up: a usable
// answer starts the count afresh). Without local-only mods it sends nothing
// and leaves the links file alone.
Result<NexusCheckSummary> check_nexus_updates(const manager::AppHandle& app);

// The same, giving up after `give_up_after` of failures in a row instead
// (tests shrink it).
Result<NexusCheckSummary> check_nexus_updates_giving_up_after(
    const manager::AppHandle& app, std::chrono::milliseconds give_up_after);

}  // namespace nexus

template <>
struct json::Record<nexus::NexusCheckSummary> {
  static constexpr std::string_view name = "NexusCheckSummary";
  static constexpr auto fields = std::tuple{
      json::required("checked", &nexus::NexusCheckSummary::checked),
      json::required("autoLinked", &nexus::NexusCheckSummary::autoLinked),
      json::required("updates", &nexus::NexusCheckSummary::updates),
      json::required("unlinked", &nexus::NexusCheckSummary::unlinked),
      json::required("message", &nexus::NexusCheckSummary::message),
  };
};
