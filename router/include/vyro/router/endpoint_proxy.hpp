#pragma once
// Endpoints that stand in the local router for an endpoint whose handlers
// run in another process.
//
// endpoint_websocket_proxy learns the routes of an endpoint object by letting
// it register them into a recording queue (proxy_endpoint, before the proxy
// is registered with the router), registers the same routes locally with a
// handler of its own, and forwards every request routed to them over a
// loopback websocket to the other process's local API server, which answers
// with the request's decimal msg_id. For each broadcast route it subscribes
// to the other process's broadcasts and posts them into the local router.
//
// Requests that arrive before the server's greeting are held (up to the hold
// time, 60 s by default) and sent after it, or completed UNREACHABLE when
// the hold time passes. Forwarded requests still waiting when the link
// closes or the proxy stops complete UNREACHABLE. Frames that do not parse,
// answers without msg_id or for no pending request are logged and dropped.
//
// Threads: the websocket client's thread delivers frames; router workers run
// the forwarding handler; the kit's timer pool runs the hold alarm. One
// non-recursive lock guards the proxy; requests are completed under it (the
// router runs completion callbacks on its own threads). Owners stop the
// proxy (through the router's shutdown) before releasing it; the destructor
// stops the link first in any case.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "vyro/kit/timer.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::util {
class websocket_client;
}

namespace vyro::router {

class endpoint_proxy : public endpoint_base {
public:
    endpoint_proxy();
    ~endpoint_proxy() override;
    // Learns the routes of `endpoint`, which is released when the call returns.
    virtual void proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) = 0;
};

class endpoint_websocket_proxy : public endpoint_proxy,
                                 public vyro::util::rw_lockable,
                                 public vyro::kit::timer::callback {
public:
    static constexpr std::chrono::seconds default_hold_time{60};

    // Assertion: first_port <= last_port.
    static std::shared_ptr<endpoint_websocket_proxy> create(std::uint16_t first_port, std::uint16_t last_port,
                                                            std::chrono::milliseconds hold_time = default_hold_time);
    endpoint_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port, std::chrono::milliseconds hold_time);
    ~endpoint_websocket_proxy() override;

    void proxy_endpoint(std::unique_ptr<endpoint_base> endpoint) override;
    void harvest_registration(vyro::protocol::Message_Verb verb, const std::string& path, payload_template_t payload);

    void on_register() override;
    request::status on_start(std::shared_ptr<request> request) override;
    request::status on_stop(std::shared_ptr<request> request) override;
    void alarm(vyro::kit::timer& timer) override;

private:
    request::status proxying_handler(std::shared_ptr<request> request);
    bool _send_request_to_remote(const std::shared_ptr<request>& request);
    void _hold_request_with_timeout(const std::shared_ptr<request>& request);
    void _setup_alarm();
    void on_open();
    void on_message(const std::string& payload);
    void on_close();
    void on_fail();

    using clock_t = std::chrono::steady_clock;

    std::map<std::pair<vyro::protocol::Message_Verb, std::string>, payload_template_t> m_harvested_routes;
    std::unique_ptr<vyro::util::websocket_client> m_websocket_client;
    std::string m_remote_origin;
    bool m_clear_to_send = false;
    std::map<std::uint64_t, std::shared_ptr<request>> m_pending_requests;
    std::uint64_t m_last_msg_id = 0;
    std::deque<std::pair<clock_t::time_point, std::shared_ptr<request>>> m_held_requests;
    const std::chrono::milliseconds m_hold_time;
    // Last: destroyed first, waiting for a running alarm.
    vyro::kit::timer m_hold_timer;
};

}  // namespace vyro::router
