// Parameters of the daemon's configuration records written by id, with
// values in the record's own terms: numbers, text, MAC addresses, lists.
#pragma once

#include "param_list_builder.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace ostra_router {

// Adds every entry of a "parameters" object ({"16": 3, "19": "home", ...})
// to the list, in the object's order. An unknown id or a value of the wrong
// shape is refused, naming `where` and the field.
void add_parameters(ostra_test::param_list_builder& list, nlohmann::json const& parameters,
                    std::string const& where);

}  // namespace ostra_router
