#pragma once
// The router endpoint "api": ties the local API server singleton to the
// router's endpoint lifecycle and keeps the list of connected remote routers.
//
// on_register registers, in this order: BROADCAST "/remote_router_hello",
// "/register_remote_route", "/unregister_remote_route" (payload templates for
// the server's codecs; a broadcast on them sent through the router is refused
// with FAULTED and "server_endpoint::<constant>: Should not be sent through
// the router."), BROADCAST "/remote_router_connection" (the server's
// arrival/departure broadcasts, which maintain the list), GET
// "/remote_router_connections" (the list, in arrival order).
//
// on_start / on_stop leave their request pending and, on the background
// dispatch queue, start the server and wait until it accepts connections
// (stop it and wait until its worker has ended), then complete the request:
// a stop with success; a start with success once the server accepts
// connections, FAULTED when its worker ended without getting there (the
// server was stopped before, or while it bound). The dispatch queue must
// exist whenever the endpoint starts or stops. The jobs reach the server
// through a gate, never the singleton's pointer, and only the server that
// was open when the job was posted: a server destroyed while a stop job
// still waits for it (the router's shutdown gave up waiting) waits for
// that job first, and a server made after it is never reached by it; a
// start job that finds no server of its own completes FAULTED, a stop job
// SUCCESS.
//
// Threads: handlers on router workers; the list is guarded by m_mutex, held
// across the request's completion.

#include <memory>
#include <mutex>

#include "vyro/protocol/api.pb.h"
#include "vyro/router/endpoint_base.hpp"

namespace vyro::api {

class server_endpoint : public vyro::router::endpoint_base {
public:
    server_endpoint();
    ~server_endpoint() override;

    void on_register() override;
    vyro::router::request::status on_start(std::shared_ptr<vyro::router::request> request) override;
    vyro::router::request::status on_stop(std::shared_ptr<vyro::router::request> request) override;

    vyro::router::request::status on_remote_router_connection(std::shared_ptr<vyro::router::request> request);
    vyro::router::request::status on_get_remote_router_connections(std::shared_ptr<vyro::router::request> request);

private:
    std::mutex m_mutex;
    vyro::protocol::api::remote_router_connections m_connections;
};

}  // namespace vyro::api
