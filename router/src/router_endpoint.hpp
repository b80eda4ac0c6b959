#pragma once
// The built-in endpoint "router": GET "/routes" lists every route of its
// router core as vyro.protocol.Routes (sorted by verb, then path). The core
// creates it at each start-up and drops it at shutdown; it must not outlive
// the core.

#include "vyro/router/endpoint_base.hpp"

namespace vyro::router {

class router_impl;

class router_endpoint : public endpoint_base {
public:
    explicit router_endpoint(router_impl* router);
    ~router_endpoint() override;

    void on_register() override;
    request::status on_routes(std::shared_ptr<request> request);

private:
    router_impl* m_router;
};

}  // namespace vyro::router
