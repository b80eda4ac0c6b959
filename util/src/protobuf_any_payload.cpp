#include "protobuf_any_payload.hpp"

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>

#include "vyro/util/protobuf_json_reader.hpp"

namespace vyro::util::protobuf {

namespace gp = google::protobuf;

struct any_payload_factory {
    explicit any_payload_factory(const gp::DescriptorPool* pool) : m_factory(pool) {}

    gp::DynamicMessageFactory m_factory;
    // The types built whole, with all they can hold (the shared factory's).
    std::unordered_set<const gp::Descriptor*> m_built;
    // The next factory set aside.
    any_payload_factory* m_next = nullptr;
};

void any_payload::factory_deleter::operator()(any_payload_factory* f) const { delete f; }

namespace {

// Held while the shared factory builds, so that no thread asks a factory for
// a type after its build failed; and while a factory is set aside.
std::mutex g_mutex;
// The generated pool's factory, and those set aside: never destroyed.
any_payload_factory* g_shared = nullptr;
any_payload_factory* g_set_aside = nullptr;

// Under g_mutex: `f` keeps whatever its failed build holds, out of use.
void set_aside(any_payload_factory* f)
{
    f->m_next = g_set_aside;
    g_set_aside = f;
}

// The prototypes of `type` and of every type its messages can hold. The
// factory builds those of singular fields with the type's, but those of
// lists, maps and oneofs only when a parse first adds one, and a failure
// there breaks it too: built here, a parse only looks them up.
const gp::Message* build(gp::DynamicMessageFactory& factory, const gp::Descriptor& type)
{
    const gp::Message* prototype = factory.GetPrototype(&type);
    std::vector<const gp::Descriptor*> pending = {&type};
    std::unordered_set<const gp::Descriptor*> seen = {&type};
    while (!pending.empty()) {
        const gp::Descriptor& next = *pending.back();
        pending.pop_back();
        factory.GetPrototype(&next);
        for (int i = 0; i < next.field_count(); ++i)
            if (const gp::Descriptor* held = next.field(i)->message_type(); held != nullptr && seen.insert(held).second)
                pending.push_back(held);
    }
    return prototype;
}

}  // namespace

any_payload::any_payload(const gp::Descriptor& type)
{
    const gp::Message* prototype = nullptr;
    if (type.file()->pool() == gp::DescriptorPool::generated_pool()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_shared == nullptr)
            g_shared = new any_payload_factory(gp::DescriptorPool::generated_pool());
        if (g_shared->m_built.count(&type) > 0) {
            prototype = g_shared->m_factory.GetPrototype(&type);
        } else {
            try {
                prototype = build(g_shared->m_factory, type);
            } catch (...) {
                set_aside(g_shared);
                g_shared = nullptr;
                throw;
            }
            // Not recorded (memory short) only means built again next time.
            g_shared->m_built.insert(&type);
        }
    } else {
        m_own_factory.reset(new any_payload_factory(type.file()->pool()));
        try {
            prototype = build(m_own_factory->m_factory, type);
        } catch (...) {
            std::lock_guard<std::mutex> lock(g_mutex);
            set_aside(m_own_factory.release());
            throw;
        }
    }
    m_message.reset(prototype->New());
}

any_payload::~any_payload() = default;

void prepare_generated_types()
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        std::vector<std::string> files;
        gp::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
        std::vector<const gp::Descriptor*> types;
        for (const auto& name : files) {
            const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(name);
            if (file == nullptr)
                continue;
            for (int i = 0; i < file->message_type_count(); ++i)
                types.push_back(file->message_type(i));
        }
        // Nested types too, each once.
        for (std::size_t i = 0; i < types.size(); ++i) {
            const gp::Descriptor* type = types[i];
            for (int n = 0; n < type->nested_type_count(); ++n)
                types.push_back(type->nested_type(n));
            gp::MessageFactory::generated_factory()->GetPrototype(type);
            any_payload payload(*type);
        }
    });
}

}  // namespace vyro::util::protobuf
