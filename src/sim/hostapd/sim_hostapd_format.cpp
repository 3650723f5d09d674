/*
 * Turns a list of fields into one line of text and back. join_record escapes each field and puts
 * tabs between them; because escaping leaves no raw tab or newline inside a field, split_record
 * can cut at tabs first and unescape afterwards, and read_records can take the file line by line.
 */
#include "sim_hostapd_format.hpp"

#include <fstream>

namespace qor::sim::hostapd {

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept; without this test the
        // lookahead below would read past the end.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            // This also decodes the doubled backslash. An unknown escape loses its backslash and
            // keeps the character.
            default:
                out += text[i];
        }
    }
    return out;
}

std::string join_record(std::vector<std::string> const& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        line += escape(fields[i]);
    }
    return line;
}

std::vector<std::string> split_record(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        size_t tab = line.find('\t');
        // With no tab left, substr takes the whole rest. Empty fields survive, and even an empty
        // line yields one field, so a record's first field can be read without a check.
        fields.push_back(unescape(line.substr(0, tab)));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

std::vector<std::vector<std::string>> read_records(std::string const& path) {
    std::vector<std::vector<std::string>> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) records.push_back(split_record(line));
    return records;
}

}  // namespace qor::sim::hostapd
