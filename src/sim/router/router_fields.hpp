// Reading a scenario's objects: only the fields named, each of the type asked.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostra_router {

using json = nlohmann::json;

// A step or peer object with only the fields named; anything else is a
// mistake in the scenario, not something to ignore.
inline void check_fields(json const& object, std::vector<std::string> const& allowed,
                         std::string const& where) {
    if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
    for (auto const& [key, value] : object.items()) {
        bool known = false;
        for (auto const& name : allowed) known = known || key == name;
        if (!known) throw std::invalid_argument(where + ": unknown field \"" + key + "\"");
    }
}

inline void check_fields(json const& object, std::initializer_list<char const*> allowed,
                         std::string const& where) {
    check_fields(object, std::vector<std::string>(allowed.begin(), allowed.end()), where);
}

template <class T>
T field(json const& object, char const* name, std::string const& where) {
    if (!object.contains(name)) throw std::invalid_argument(where + ": missing field \"" + name + "\"");
    try {
        return object.at(name).get<T>();
    } catch (json::exception const&) {
        throw std::invalid_argument(where + ": field \"" + name + "\" has the wrong type");
    }
}

template <class T>
T field(json const& object, char const* name, T fallback, std::string const& where) {
    return object.contains(name) ? field<T>(object, name, where) : fallback;
}

}  // namespace ostra_router
