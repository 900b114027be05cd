#include "catalog/website.h"

#include "manager/settings.h"

namespace catalog {

std::string catalog_website_url() { return std::string(manager::kCatalogWebsiteUrl); }

}  // namespace catalog
