// The commands of one mod's Nexus settings: link it by hand (a pasted page
// address, nxm:// link or number), unlink it, and open a Nexus mod's page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/mod_entry.h"
#include "nexus/graphql.h"

namespace nexus {

// Command link_nexus_mod: links the library mod `id` to the Nexus mod that
// `input` names, after checking with the service that the mod exists for
// this game and refreshing the new link; replaces any link the mod had and
// answers its fresh entry. Nothing is saved unless every step before the
// save succeeds. Errors: list_mods' text; "Mod '<id>' not found"; "This mod
// is on the QuillMarsh catalog. Use Update instead of Nexus."; the texts of
// parse_nexus_mod_input; the ModsByUid request's text; "Nexus mod <n> was
// not found for QuillMarsh."; the refresh's text; the links file's texts.
// After the save the library is listed again: its error, or "Mod missing
// after link", comes with the link saved.
Result<manager::ModEntry> link_nexus_mod(const manager::AppHandle& app, std::string_view id,
                                         std::string_view input);

// Command unlink_nexus_mod: drops the link stored under `id` (rewriting the
// links file also when there was none), then lists the library and answers
// the mod's entry. Errors: the links file's texts (nothing changed), then,
// with the file rewritten, list_mods' text or "Mod missing after unlink" (an
// id the library does not list: its stale link is gone all the same).
Result<manager::ModEntry> unlink_nexus_mod(const manager::AppHandle& app, std::string_view id);

// Command open_nexus_mod: opens the mod's page (built from the number alone)
// with the desktop's default handler; not waited for. Errors: the start
// error's text.
Status open_nexus_mod(std::uint64_t nexus_mod_id);

// The Nexus mod id in what the player pasted, trimmed of Unicode white
// space: a whole number (optional "+"), else the digits after the first
// "nexusmods.com/quillmarsh/mods/", else after the first
// "nxm://quillmarsh/mods/" (letters compared ignoring ASCII case). Errors:
// "Enter a Nexus Mods URL or numeric mod ID." (blank); "Could not parse a
// QuillMarsh Nexus mod ID from that value."; check_nexus_mod_id's text for an
// id that cannot be part of a mod uid.
Result<std::uint64_t> parse_nexus_mod_input(std::string_view input);

// The first node whose modId is `mod_id`.
std::optional<NexusModNode> find_nexus_node_by_mod_id(std::vector<NexusModNode> nodes,
                                                      std::uint64_t mod_id);

// The run of ASCII digits at the front of `text`.
std::string leading_digits(std::string_view text);

}  // namespace nexus
