// The one way into Asio and Beast: include this instead of their headers.
// Their bodies are compiled once (asio_src.cpp), so users only see the
// declarations. Keep it out of widely included headers all the same: it is
// heavy to parse.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
