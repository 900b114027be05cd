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
#include "nexus/graphql.h"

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
// kNexusGiveUpAfter over the whole run, while they are as many as the
// usable answers or have taken as long, no further one is sent. So a working
// service (whose failures for single mods take no longer than its answers) is
// asked about every mod. Whatever the service does, the run sends nothing
// once kNexusCheckTimeLimit has gone since it began, and a request still
// waiting then is cut off: the service holds the check that long at most,
// however many mods there are, and the mods the run did not get to are not
// checked. When the run went on but some mods were not refreshed (every
// refresh tried or due for the mod in this run failed or was not sent; their
// links keep lastCheckedAt as it was), or were not looked for (an unlinked
// mod whose digest lookup failed or was not sent, and whose name matches no
// candidate; a lookup that finds nothing is no failure), the message names
// how many, after what was found, if anything:
// "Nexus: [<n> update(s) available; | linked <n> mod(s); ]could not check <failed> of <checked>
// local-only mod(s) (<the first such failure's text>)." A failure's text ends
// in no period inside the brackets: one it has of its own is left out there.
// Without local-only mods it sends nothing and leaves the links file alone.
Result<NexusCheckSummary> check_nexus_updates(const manager::AppHandle& app);

// The time bounds of one check (tests shrink them).
struct NexusCheckLimits {
  std::chrono::milliseconds give_up_after = kNexusGiveUpAfter;
  std::chrono::milliseconds time_limit = kNexusCheckTimeLimit;
};

// The same within `limits` instead.
Result<NexusCheckSummary> check_nexus_updates_within(const manager::AppHandle& app,
                                                     const NexusCheckLimits& limits);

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
