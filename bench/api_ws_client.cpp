// The client side of bench/api_ws.sh: websocketpp connections (subprotocol
// "protobuf") that each keep `window` GET requests for one path in flight,
// sending the next as each answer arrives, all on one thread. After a
// warm-up it counts answers for the given time and prints
//   RATE <answers per second> BYTES <size of the last answer>
// Usage: api_ws_client <port> <path> <connections> <window> <seconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "vyro/protocol/message.pb.h"

namespace {

using client_t = websocketpp::client<websocketpp::config::asio_client>;
using V = vyro::protocol::Message_Verb;
using clock_type = std::chrono::steady_clock;

// Shared by the handlers and timers, which all run inside client.run() on the main thread, so
// nothing here needs a lock.
struct run_state {
    client_t client;
    std::string request;
    int window = 1;
    std::size_t open = 0;
    std::size_t wanted = 0;
    // True only between the two timers. Requests flow in the same way during the warm-up, but
    // their answers are not added to the total.
    bool counting = false;
    std::uint64_t answers = 0;
    std::size_t last_answer = 0;
    std::vector<websocketpp::connection_hdl> connections;
};

// Ends the whole process when a send fails: a lost request would leave its connection's window one
// short for the rest of the run and lower the rate unnoticed.
void send_request(run_state& run, websocketpp::connection_hdl hdl)
{
    websocketpp::lib::error_code error;
    run.client.send(hdl, run.request, websocketpp::frame::opcode::binary, error);
    if (error) {
        std::fprintf(stderr, "send failed: %s\n", error.message().c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: api_ws_client <port> <path> <connections> <window> <seconds>\n");
        return 2;
    }
    const std::string port = argv[1];
    run_state run;
    run.wanted = static_cast<std::size_t>(std::atoi(argv[3]));
    run.window = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    vyro::protocol::Message request;
    request.set_verb(V::Message_Verb_GET);
    request.set_path(argv[2]);
    request.set_msg_id("0123456789abcdef");
    run.request = request.SerializeAsString();

    auto& client = run.client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    client.set_tcp_post_init_handler([&](websocketpp::connection_hdl hdl) {
        websocketpp::lib::asio::error_code error;
        client.get_con_from_hdl(hdl)->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), error);
    });
    client.set_message_handler([&](websocketpp::connection_hdl hdl, client_t::message_ptr frame) {
        const std::string& payload = frame->get_payload();
        // The API server greets each connection with an OPTIONS "/": not an
        // answer.
        vyro::protocol::Message message;
        // Returning before the send matters as well: answering the greeting with a request would
        // put one more than the window in flight.
        if (!message.ParseFromString(payload) || message.verb() == V::Message_Verb_OPTIONS)
            return;
        if (run.counting)
            ++run.answers;
        run.last_answer = payload.size();
        // One new request per answer keeps the number in flight constant.
        send_request(run, hdl);
    });
    // Without this, one failed connection would keep run.open below run.wanted, and no request
    // would ever be sent.
    client.set_fail_handler([](websocketpp::connection_hdl) {
        std::fprintf(stderr, "cannot connect\n");
        std::exit(1);
    });
    client.set_open_handler([&](websocketpp::connection_hdl hdl) {
        run.connections.push_back(hdl);
        // With three connections wanted, the first two opens return here and the third sends for
        // all of them, so no connection gets a head start.
        if (++run.open < run.wanted)
            return;
        // Everyone is connected: every connection fills its window.
        for (auto& each : run.connections)
            for (int i = 0; i < run.window; ++i)
                send_request(run, each);
    });
    for (std::size_t i = 0; i < run.wanted; ++i) {
        websocketpp::lib::error_code error;
        auto con = client.get_connection("ws://127.0.0.1:" + port + "/", error);
        if (error) {
            std::fprintf(stderr, "%s\n", error.message().c_str());
            return 1;
        }
        con->add_subprotocol("protobuf");
        // Only starts the attempt; the connections are made once client.run() is going.
        client.connect(con);
    }
    // On the client's own io_service, so its callbacks never run at the same time as the message
    // handler.
    websocketpp::lib::asio::steady_timer timer(client.get_io_service());
    clock_type::time_point began;
    // The warm-up is counted from here, so it includes the time spent connecting.
    timer.expires_after(std::chrono::milliseconds(300));
    timer.async_wait([&](const websocketpp::lib::asio::error_code&) {
        run.counting = true;
        began = clock_type::now();
        // Microseconds allow fractions of a second: 0.5 becomes 500000.
        timer.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
        timer.async_wait([&](const websocketpp::lib::asio::error_code&) {
            run.counting = false;
            // Uses the time that really passed, as a timer can fire late: 50000 answers in 2.5
            // seconds print RATE 20000.
            const double elapsed = std::chrono::duration<double>(clock_type::now() - began).count();
            std::printf("RATE %.0f BYTES %zu\n", static_cast<double>(run.answers) / elapsed, run.last_answer);
            std::fflush(stdout);
            // Ends the process from inside run(), without closing the connections.
            std::exit(0);
        });
    });
    client.run();
    // A finished measurement exits above, so getting here means no rate was printed, and the
    // status says so.
    return 1;
}
