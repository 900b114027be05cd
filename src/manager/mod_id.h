// Mod ids: the slug that names a mod in the library, the registry and the
// plug-in folder it is installed into.
#pragma once

#include <string>
#include <string_view>

namespace manager {

// ASCII letters lower-cased and ASCII digits kept; every other run of
// characters (punctuation, space, any non-ASCII byte) becomes one '-', with
// none at the start and none at the end. May be empty. Never fails.
std::string mod_slug(std::string_view name);

}  // namespace manager
