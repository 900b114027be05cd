// Where the outside services are, and how each one is addressed.
//
// Every default address of the program lives here. Two environment variables
// replace them, for tests and for players behind a mirror:
//   QMM_BEPINEX_BUILDS_URL  the BepInEx builds page (no trailing slash)
//   QMM_NEXUS_GRAPHQL_URL   the Nexus Mods GraphQL endpoint
// and a third adds trusted roots for the HTTP client:
//   QMM_CA_FILE             a PEM file of extra root certificates, trusted
//                           beside the system's (never instead of them)
// They are read once, at the first call that needs them; an unset or empty
// variable keeps the default. The catalogue's address is a setting of its own
// (catalogUrl); only its default is here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace services {

// The BepInEx bleeding-edge builds page. Artifact downloads are this address
// followed by "/" and the link found on the page.
inline constexpr std::string_view kDefaultBepInExBuildsPage =
    "https://builds.bepinex.dev/projects/bepinex_be";

// The Nexus Mods GraphQL API (v2), used without an API key.
inline constexpr std::string_view kDefaultNexusGraphqlUrl = "https://api.nexusmods.com/v2/graphql";

// The maker's addresses (scheme and host only, no trailing slash): the
// catalogue service, which answers on the web site's www host; the web site
// itself; and the earlier service addresses that loading the settings brings
// up to date (the bare site, and an earlier deployment on a hosting provider).
inline constexpr std::string_view kDefaultCatalogUrl = "https://www.quillmarsh-mods.example";
inline constexpr std::string_view kCatalogWebsiteUrl = "https://quillmarsh-mods.example";
inline constexpr std::array<std::string_view, 2> kLegacyCatalogUrls = {
    kCatalogWebsiteUrl,
    "https://quillmarsh-catalog.hosting-provider.example",
};

// The fixed User-Agent text each service is sent.
inline constexpr std::string_view kBepInExUserAgent = "QuillMarsh-Mod-Manager/0.1";
inline constexpr std::string_view kCatalogUserAgent = "QuillMarsh-Mod-Manager/0.1.3";
inline constexpr std::string_view kNexusUserAgent =
    "QuillMarsh-Mod-Manager/0.1.2 (GraphQL; no-api-key)";

// The builds page address: QMM_BEPINEX_BUILDS_URL with trailing slashes
// removed, else the default.
std::string bepinex_builds_page();
// The GraphQL endpoint: QMM_NEXUS_GRAPHQL_URL, else the default.
std::string nexus_graphql_url();
// QMM_CA_FILE, when set and not empty.
std::optional<std::string> extra_ca_file();

// Reads the three variables again. Only for tests that start a server on a
// new port (or make a new authority) inside a process that has already read
// them.
void reread_environment();

}  // namespace services
