#pragma once
// A scripted stand-in for the main process's local API server: a websocket
// server on 127.0.0.1 (ephemeral port) that accepts the "protobuf"
// subprotocol, records every frame it receives, greets new connections when
// asked to, answers every hello as this project's server does (SUCCESS, or
// the refusal the test set) or, when told, sends nothing back for a hello,
// and lets the test send envelopes or raw bytes and close the connection.
// One connection at a time (the latest).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vyro/protocol/message.pb.h"

namespace vyro::router::testing {

class protocol_peer {
public:
    // Runs on the server's thread for every envelope that parses, before it
    // is recorded; may call send.
    using on_message_t = std::function<void(const vyro::protocol::Message&)>;

    explicit protocol_peer(bool greet = true, std::string origin = "main");
    ~protocol_peer();

    std::uint16_t port() const;
    void set_on_message(on_message_t handler);
    // Later hellos are answered with `code` and `what` instead of SUCCESS.
    void refuse_hellos(vyro::protocol::Result_Code code, const std::string& what);
    // false: later hellos get no answer at all.
    void answer_hellos(bool answered);
    bool send(const vyro::protocol::Message& message);
    bool send_raw(const std::string& bytes);
    void close_connection();

    std::vector<vyro::protocol::Message> received();
    std::vector<std::string> subprotocols();
    int opens();
    // Envelopes received so far with this verb and path.
    std::vector<vyro::protocol::Message> received(vyro::protocol::Message_Verb verb, const std::string& path);
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::router::testing
