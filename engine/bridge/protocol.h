// The line protocol with the app: one JSON object per line, actions in, results and pushes out.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::bridge {

using Json = nlohmann::ordered_json;

struct Action {
  std::string id;
  std::string method;
  Json data;          // null when absent
  Json defaultValue;  // "default-value"; null when absent
};

// One line (its line feed removed or not) as an Action; nullopt for anything that is not a JSON
// object of that form (an empty line, plain text, a text key holding another kind).
std::optional<Action> DecodeAction(std::string_view line);

// {"id":…,"method":…,"data":…} and its line feed.
std::string ResultLine(std::string_view id, std::string_view method, const Json& data);

// A pushed message, {"type":…,"data":…}, whose data is the payload's JSON text `payloadJSON`.
std::string MessageText(std::string_view type, std::string_view payloadJSON);

// A push: the envelope with an empty id and the method "message", whose data is the JSON text
// of {"type":…,"data":…}. `payloadJSON` is the payload's JSON text.
std::string MessageLine(std::string_view type, std::string_view payloadJSON);

// Whether the text nests arrays and objects deeper than the decoders accept (512).
bool TooDeep(std::string_view text);

// Compact JSON text; invalid UTF-8 in texts is replaced, never thrown.
std::string Dump(const Json& j);

}  // namespace veyra::bridge
