/*
 * Lets a vyro::pipeline::pipeline serve as a build_source: each call is passed on to the one
 * pipeline the object owns, and make_pipeline_builds gives the caller ownership of a new object.
 */
#include "vyro/installer/pipeline_builds.hpp"

#include "vyro/pipeline/pipeline.hpp"

namespace vyro::installer {
namespace {

class pipeline_builds final : public build_source {
public:
    vyro::protocol::updates::Depository next_depository() override { return m_pipeline.next_depository(); }
    vyro::protocol::updates::Depository current_depository() override { return m_pipeline.current_depository(); }
    void promote_build() override { m_pipeline.promote_build(); }

private:
    vyro::pipeline::pipeline m_pipeline;
};

}  // namespace

std::unique_ptr<build_source> make_pipeline_builds() { return std::make_unique<pipeline_builds>(); }

}  // namespace vyro::installer
