// Text taken from request URLs: percent-decoding, query parameters, and
// device names. A device name in a URL is its ISO 8859-1 bytes
// percent-encoded ("CAF%C9.Q4I"); the UTF-8 form a browser sends
// ("CAF%C3%89.Q4I") names the same file. Anything the controller cannot
// hold is refused before a byte reaches the line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace q418::service::api {

// nullopt for a bad escape ("%G1", a "%" at the end).
std::optional<std::string> PercentDecoded(std::string_view text);

// "a=1&b=x%20y" -> {a: 1, b: "x y"}; nullopt for a bad escape or a key given twice.
std::optional<std::map<std::string, std::string>> QueryParameters(std::string_view query);

enum class NameUse { Read, Send };
// The device name of a URL path segment, or nullopt when it is not one the
// controller can hold: not NAME.EXT (1 to 20 bytes, a ".", at most 3),
// control bytes, "/", characters outside ISO 8859-1; to send, also no
// lower-case letters (a put names the file in upper case).
std::optional<std::string> DeviceNameOfSegment(std::string_view segment, NameUse use);

}  // namespace q418::service::api
