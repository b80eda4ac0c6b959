#include "router_endpoint.hpp"

#include <string>

#include "router_impl.hpp"
#include "vyro/kit/assert.hpp"

namespace vyro::router {

// The queue comes from the core itself, not through the process-wide router,
// so that a core works before (and without) its facade.
router_endpoint::router_endpoint(router_impl* router)
    : endpoint_base("router", router->create_message_queue("router")), m_router(router)
{
}

router_endpoint::~router_endpoint() = default;

void router_endpoint::on_register()
{
    // Not quick: its answer grows with every client's routes, so it runs on
    // a worker, never on a sender's I/O thread.
    std::weak_ptr<endpoint_base> weak_self = weak_from_this();
    register_get_handler(
        "/routes",
        [weak_self](std::shared_ptr<request> request) {
            auto self = std::static_pointer_cast<router_endpoint>(weak_self.lock());
            if (!self)
                return request->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, std::string());
            return self->on_routes(std::move(request));
        },
        std::make_shared<vyro::protocol::Routes>());
}

request::status router_endpoint::on_routes(std::shared_ptr<request> request)
{
    VYRO_ASSERT(request->is_get());
    VYRO_ASSERT(m_router);
    vyro::protocol::Routes routes;
    const std::size_t left_out = m_router->dump_routes(routes);
    if (left_out == 0)
        return request->complete_with_payload(routes);
    // Still a success (what is listed is right), but a reader must be able
    // to tell a capped list from the whole table: the result's text says so.
    vyro::protocol::Message answer;
    answer.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
    answer.mutable_result()->set_what("partial: " + std::to_string(routes.route_size()) + " routes listed, " +
                                      std::to_string(left_out) + " left out past the answer's bound of " +
                                      std::to_string(m_router->routes_answer_bytes()) + " bytes");
    answer.mutable_payload()->PackFrom(routes);
    return request->complete_with_message(answer);
}

}  // namespace vyro::router
