// Turns a recorded event to the daemon into its name and named fields, and
// prints it as one line of text or one JSON object.
#pragma once

#include <runtime/runtime_sim.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qor::sim {

struct event_field {
    std::string name;
    std::string value;
};

struct decoded_event {
    std::string name;  // "unknown" for an id or channel the decoder does not know
    std::vector<event_field> fields;

    // Value of the named field; empty when there is none.
    std::string const& field(std::string_view field_name) const;
};

// Never throws for malformed records: a record of the wrong size keeps the
// event's name and gets the fields "error" and "bytes" (hex) instead.
decoded_event decode_event(runtime::event_record const& record);

// `name field=value ...`; values with blanks, quotes or '=' are quoted.
std::string event_to_text(runtime::event_record const& record);
// {"time_ms":..,"channel":..,"id":..,"event":..,"fields":{..}}
std::string event_to_json(runtime::event_record const& record);

std::string json_escape(std::string_view text);

}  // namespace qor::sim
