/*
 * Hands out the site's fixed address as a string of its own.
 */
#include "catalog/website.h"

#include "common/services.h"

namespace catalog {

std::string catalog_website_url() { return std::string(services::kCatalogWebsiteUrl); }

}  // namespace catalog
