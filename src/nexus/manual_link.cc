#include "nexus/manual_link.h"

#include <charconv>
#include <utility>

#include "common/utf8.h"
#include "listing/nexus_links.h"
#include "manager/library.h"
#include "nexus/refresh.h"
#include "platform/platform.h"

namespace nexus {

namespace {

constexpr std::string_view kUnparsable =
    "Could not parse a QuillMarsh Nexus mod ID from that value.";

// Digits that fit u64, or none (also for an empty text).
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (leading_digits(text).size() != text.size()) return std::nullopt;
  return read_u64(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The entry of library mod `id` in a fresh listing, after a change of its
// link: the listing's error, or `missing` when the mod is not listed.
Result<manager::ModEntry> listed_after(const manager::AppHandle& app, std::string_view id,
                                       std::string_view missing) {
  auto mods = manager::list_mods(app);
  if (!mods) return std::move(mods).failure();
  auto entry = manager::find_mod_by_id(std::move(*mods), id);
  if (!entry) return std::unexpected(std::string(missing));
  return std::move(*entry);
}

}  // namespace

std::string leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

Result<std::uint64_t> parse_nexus_mod_input(std::string_view input) {
  std::string_view trimmed = text::trim_unicode_space(input);
  if (trimmed.empty())
    return std::unexpected(std::string("Enter a Nexus Mods URL or numeric mod ID."));

  std::optional<std::uint64_t> id = whole_number(trimmed);
  if (!id) {
    const std::string lowered = ascii_lower(trimmed);
    const std::string patterns[] = {
        std::string(kNexusWebsiteDomain) + "/" + std::string(NEXUS_GAME_DOMAIN) + "/mods/",
        "nxm://" + std::string(NEXUS_GAME_DOMAIN) + "/mods/",
    };
    for (const std::string& pattern : patterns) {
      std::size_t at = lowered.find(pattern);
      if (at == std::string::npos) continue;
      id = read_u64(leading_digits(std::string_view(lowered).substr(at + pattern.size())));
      if (id) break;
    }
  }
  if (!id) return std::unexpected(std::string(kUnparsable));
  // A larger id would make the mod uid name another mod.
  if (auto ok = check_nexus_mod_id(*id); !ok) return std::move(ok).failure();
  return *id;
}

std::optional<NexusModNode> find_nexus_node_by_mod_id(std::vector<NexusModNode> nodes,
                                                      std::uint64_t mod_id) {
  for (NexusModNode& node : nodes)
    if (node.modId == mod_id) return std::move(node);
  return std::nullopt;
}

Result<manager::ModEntry> link_nexus_mod(const manager::AppHandle& app, std::string_view id,
                                         std::string_view input) {
  auto mods = manager::list_mods(app);
  if (!mods) return std::move(mods).failure();
  auto mod = manager::find_mod_by_id(std::move(*mods), id);
  if (!mod) return std::unexpected("Mod '" + std::string(id) + "' not found");
  if (mod->catalogId && !mod->catalogId->empty())
    return std::unexpected(
        std::string("This mod is on the QuillMarsh catalog. Use Update instead of Nexus."));

  auto nexus_id = parse_nexus_mod_input(input);
  if (!nexus_id) return std::move(nexus_id).failure();
  auto uid = nexus_mod_uid(*nexus_id);
  if (!uid) return std::move(uid).failure();
  auto nodes = fetch_mods_by_uid({*uid});
  if (!nodes) return std::move(nodes).failure();
  auto node = find_nexus_node_by_mod_id(std::move(*nodes), *nexus_id);
  if (!node)
    return std::unexpected("Nexus mod " + std::to_string(*nexus_id) +
                           " was not found for QuillMarsh.");

  NexusLink link;
  link.nexusModId = *nexus_id;
  link.nexusName = node->name;
  link.linkSource = "manual";
  if (auto refreshed = refresh_nexus_link(link, platform::path_from_text(mod->zipPath), node);
      !refreshed)
    return std::move(refreshed).failure();
  // The player named the mod: its newest file counts as the one they have,
  // unless the digest names another file.
  link.acknowledgedFileId = link.remoteFileId;
  link.updateAvailable =
      link.remoteFileId != 0 && link.matchedFileId != 0 && link.matchedFileId != link.remoteFileId;

  auto links = load_nexus_links(app);
  if (!links) return std::move(links).failure();
  links->links.insert_or_assign(std::string(id), std::move(link));
  if (auto saved = save_nexus_links(app, *links); !saved) return std::move(saved).failure();
  // Listed again: the answer shows the mod as every later listing will. A
  // failure here comes with the link saved.
  return listed_after(app, id, "Mod missing after link");
}

Result<manager::ModEntry> unlink_nexus_mod(const manager::AppHandle& app, std::string_view id) {
  // An id the library no longer lists may still hold a stale link: it goes
  // too, and the answer then says the mod is missing.
  if (auto removed = remove_nexus_link(app, id); !removed) return std::move(removed).failure();
  return listed_after(app, id, "Mod missing after unlink");
}

Status open_nexus_mod(std::uint64_t nexus_mod_id) {
  return platform::open_with_default_handler(nexus_mod_url(nexus_mod_id));
}

}  // namespace nexus
