// The step that makes an entry as another owner borrows the thread's
// file-system ids and raises root's right to write any folder for one call:
// however that call ends, the thread has its own ids and capabilities back.

#include "file_walk.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vyro/testing/other_user.hpp"

namespace {

// What a thread may do on files: its ids and its capability sets.
struct thread_state {
    int fsuid = -1;
    int fsgid = -1;
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};

    static thread_state now()
    {
        thread_state out;
        // An id the kernel refuses changes nothing and answers the current one.
        out.fsuid = ::setfsuid(static_cast<uid_t>(-1));
        out.fsgid = ::setfsgid(static_cast<gid_t>(-1));
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, out.caps) != 0)
            throw std::runtime_error("capget failed");
        return out;
    }
};

void expect_same(const thread_state& before, const thread_state& after)
{
    EXPECT_EQ(before.fsuid, after.fsuid);
    EXPECT_EQ(before.fsgid, after.fsgid);
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        SCOPED_TRACE("capability word " + std::to_string(i));
        EXPECT_EQ(before.caps[i].effective, after.caps[i].effective);
        EXPECT_EQ(before.caps[i].permitted, after.caps[i].permitted);
        EXPECT_EQ(before.caps[i].inheritable, after.caps[i].inheritable);
    }
}

TEST(create_as, the_thread_gets_its_ids_and_capabilities_back_however_the_make_ends)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes entries as another owner";
    const uid_t owner = vyro::testing::unused_uids(1)[0];
    struct ending {
        const char* name;
        std::function<int()> make;
        bool throws;
    };
    const ending endings[] = {
        {"made", [] { return 0; }, false},
        {"failed", [] { return EEXIST; }, false},
        {"threw", []() -> int { throw std::runtime_error("the make threw"); }, true},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        // A thread of its own: a thread left at the owner's ids would not
        // spoil the rest of the test program.
        std::thread([&] {
            const thread_state before = thread_state::now();
            std::optional<int> answer;
            bool thrown = false;
            bool made_as_owner = false;
            const auto make = [&] {
                made_as_owner = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(owner);
                return e.make();
            };
            try {
                answer = vyro::kit::detail::create_as(vyro::kit::owner_ids{owner, owner}, make);
            } catch (const std::runtime_error&) {
                thrown = true;
            }
            EXPECT_TRUE(made_as_owner);
            EXPECT_EQ(e.throws, thrown);
            if (!e.throws)
                EXPECT_EQ(e.make(), answer);
            expect_same(before, thread_state::now());
        }).join();
    }
}

}  // namespace
