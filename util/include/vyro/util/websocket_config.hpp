#pragma once
// The websocket library's endpoint configuration shared by our websocket
// client and the local API server: a stock asio configuration (without TLS)
// whose access and error loggers are both websocketpp::log::klogger, the
// bridge to the process logger (websocket_log.hpp). Everything else, limits
// included, is the stock configuration's.
//
// Header-only; include it only where a websocketpp endpoint is built.

#include <websocketpp/common/network.hpp>
#include <websocketpp/transport/asio/endpoint.hpp>
#include <websocketpp/transport/asio/security/none.hpp>

#include "vyro/util/websocket_log.hpp"

namespace vyro::util {

namespace detail {

// The library learns the machine's byte order on the first frame whose
// length takes 64 bits, into a function-local static it writes unguarded:
// a server's worker and a client's thread that frame their first large
// messages at once race on it. Learnt here instead, during static
// initialisation, before any thread of the process exists; every later call
// only reads it.
inline const bool websocket_byte_order_learnt = websocketpp::lib::net::_htonll(1) != 1;

}  // namespace detail

// `stock` is websocketpp::config::asio for a server, asio_client for a
// client.
template <typename stock>
struct websocket_endpoint_config : public stock {
    using type = websocket_endpoint_config;
    using base = stock;
    using concurrency_type = typename base::concurrency_type;
    using request_type = typename base::request_type;
    using response_type = typename base::response_type;
    using message_type = typename base::message_type;
    using con_msg_manager_type = typename base::con_msg_manager_type;
    using endpoint_msg_manager_type = typename base::endpoint_msg_manager_type;
    using alog_type = websocketpp::log::klogger<concurrency_type, websocketpp::log::alevel>;
    using elog_type = websocketpp::log::klogger<concurrency_type, websocketpp::log::elevel>;
    using rng_type = typename base::rng_type;

    struct transport_config : public base::transport_config {
        using concurrency_type = typename type::concurrency_type;
        using alog_type = typename type::alog_type;
        using elog_type = typename type::elog_type;
        using request_type = typename type::request_type;
        using response_type = typename type::response_type;
        using socket_type = websocketpp::transport::asio::basic_socket::endpoint;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

}  // namespace vyro::util
