// What the simulated kernel received, decoded for people and for tools.
#pragma once

#include "sim_kernel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ostra_router {

std::string hex(std::vector<uint8_t> const& bytes);

// A request's attributes by name (or number), payloads as the number, text
// or bytes they most likely are; WAPP records as id, interface and payload.
nlohmann::json decode_request(qor::sim::request const& r);

// " NAME=value" for each attribute.
std::string attributes_text(nlohmann::json const& attrs);

}  // namespace ostra_router
