// Error answers of the API: application/problem+json (RFC 9457), with the
// CLI's code and message where a controller or the archive said no.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/http/HttpTypes.h"

namespace q418::service::api {

// {"type":"about:blank","title":title,"status":status,"detail":detail[,"code":code]}
http::Response Problem(int status, const std::string& title, const std::string& detail, int code = -1);
// The same with more text members ({"needs", "operator"}, ...).
http::Response Problem(int status, const std::string& title, const std::string& detail,
                       const std::vector<std::pair<std::string, std::string>>& members);

// attachment; filename="CAF_.Q4I"; filename*=UTF-8''CAF%C3%89.Q4I
std::string ContentDisposition(const std::string& deviceName);

}  // namespace q418::service::api
