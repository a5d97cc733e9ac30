// The one way this folder includes Asio and Beast. GCC 12 in C++20 mode
// fails inside Asio unless <utility> comes first, so every source includes
// this header instead of Boost's own.
#pragma once

// clang-format off
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// clang-format on

namespace q418::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

}  // namespace q418::service::http
