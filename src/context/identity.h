#pragma once
// The product's identity. One source tree builds several products; each
// program links exactly one generated definition of identity().

#include <string_view>

namespace tovra::product {

struct Identity {
  std::string_view name;           // "vantu"
  std::string_view product_name;   // "Tovra-vantu"
  std::string_view identifier;     // "io.tovra.desktop.vantu"
  std::string_view internal_name;  // "tovra_vantu"
  std::string_view description;    // "Tovra desktop standalone — vantu"
  std::string_view panel_url;      // PANEL_URL of this build
};

const Identity& identity();

}  // namespace tovra::product
