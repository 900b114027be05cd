// The refresh of one Nexus link: the zip's digest against the service's file
// hashes, the linked mod's newest file, and from them the remote facts, the
// tracked and acknowledged file ids and the update flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "listing/nexus_links.h"
#include "nexus/graphql.h"

namespace nexus {

// Refreshes `link` in place from the service. `zip_path` is the library zip
// (a zip that cannot be read is refreshed without a digest); `node` is the
// linked mod as the caller already holds it, if at all (its name, version,
// date and ids then replace the link's). A mod without files changes
// nothing. Errors: the text of the FileHash lookup or of the ModFiles query;
// on failure the link is exactly as it was. The requests count in `run`,
// when given (nexus_graphql); once it has stopped, nothing is read or sent
// (nexus_run_stopped's text).
Status refresh_nexus_link(NexusLink& link, const std::filesystem::path& zip_path,
                          const std::optional<NexusModNode>& node, NexusRun* run = nullptr);

// The newest of `files`: among those whose category is "main" (ASCII case
// ignored, exactly four characters), or all when none is, the greatest date,
// then the greatest file id; of equal ones the later. None for no files.
std::optional<NexusModFile> newest_nexus_file(std::span<const NexusModFile> files);

// Unix seconds as "YYYY-MM-DDTHH:MM:SS+00:00"; empty outside years 0 to 9999.
std::string nexus_date_text(std::int64_t unix_seconds);

}  // namespace nexus
