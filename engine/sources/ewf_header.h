#pragma once

#include <cstdint>
#include <vector>

#include "sources/container_image.h"

namespace tvn::container {

// Applies the case fields of one decompressed EWF "header" or "header2" section
// to metadata: "header2" values replace, "header" values only fill empty fields.
void applyEwfHeaderText(const std::vector<std::uint8_t>& text, bool isHeader2, ContainerMetadata& metadata);

}  // namespace tvn::container
