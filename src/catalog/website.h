// The catalogue's web site, opened in the player's browser.
#pragma once

#include <string>

namespace catalog {

// The catalogue web site's address: the catalogue service's site without the
// www host label. Never fails.
std::string catalog_website_url();

}  // namespace catalog
