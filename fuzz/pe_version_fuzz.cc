// Fuzzes the version resource reader of PE files: any bytes must be read
// without leaving them, giving a version or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bepinex/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto version =
      bepinex::pe_product_version(std::string_view(reinterpret_cast<const char*>(data), size));
  if (version) (void)version->size();
  return 0;
}
