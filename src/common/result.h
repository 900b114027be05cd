// The one result type of the back end: a value, or the error text shown to
// the player. Operations that give nothing return Status.
#pragma once

#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
