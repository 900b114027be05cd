#include "catalog/website.h"

namespace catalog {

std::string catalog_website_url() { return "https://quillmarsh-mods.example"; }

}  // namespace catalog
