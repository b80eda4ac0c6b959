// The reference of bench/api_ws.sh: a websocketpp echo server doing the
// framing work the API server does for a request (parse the envelope, set
// its result, write it back) and no routing, on its I/O thread, its answers
// padded (in the result's text) to at least the given size so that both
// sides write as many bytes. Prints PORT <n>, serves until its standard
// input ends or gets a line.
// Usage: api_ws_echo <answer bytes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "vyro/protocol/message.pb.h"

namespace {
using server_t = websocketpp::server<websocketpp::config::asio>;
}  // namespace

int main(int argc, char** argv)
{
    const std::size_t pad = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 0;
    server_t server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    server.set_tcp_post_init_handler([&](websocketpp::connection_hdl hdl) {
        websocketpp::lib::asio::error_code error;
        server.get_con_from_hdl(hdl)->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), error);
    });
    server.set_validate_handler([&](websocketpp::connection_hdl hdl) {
        server.get_con_from_hdl(hdl)->select_subprotocol("protobuf");
        return true;
    });
    server.set_message_handler([&](websocketpp::connection_hdl hdl, server_t::message_ptr frame) {
        vyro::protocol::Message message;
        if (!message.ParseFromString(frame->get_payload()))
            return;
        message.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
        const std::size_t size = message.ByteSizeLong();
        if (size + 2 < pad)
            message.mutable_result()->set_what(std::string(pad - size - 2, 'p'));
        websocketpp::lib::error_code error;
        server.send(hdl, message.SerializeAsString(), websocketpp::frame::opcode::binary, error);
    });
    server.listen(
        websocketpp::lib::asio::ip::tcp::endpoint(websocketpp::lib::asio::ip::address::from_string("127.0.0.1"), 0));
    server.start_accept();
    websocketpp::lib::asio::error_code error;
    std::printf("PORT %d\n", static_cast<int>(server.get_local_endpoint(error).port()));
    std::fflush(stdout);
    std::thread stopper([&] {
        std::string line;
        std::getline(std::cin, line);
        server.stop();
    });
    server.run();
    stopper.join();
    return 0;
}
