/*
 * Takes a singleton base through creation, use, destruction and re-creation with a class that
 * counts its constructor and destructor runs. The instance and the counters are static and outlive
 * a test, so the fixture resets them before each test and destroys the instance afterwards. Misuse
 * and destruction at exit end the process, so they are observed in child processes.
 */
#include "vyro/util/singleton.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class service : public vyro::util::singleton<service> {
public:
    ~service() override { ++s_destroyed; }

    const std::string& name() const { return m_name; }
    int number() const { return m_number; }

    static inline int s_constructed = 0;
    static inline int s_destroyed = 0;

private:
    // The constructor is private, so the base needs this friendship to build the instance.
    friend class vyro::util::singleton<service>;
    service(std::string name, int number) : m_name(std::move(name)), m_number(number) { ++s_constructed; }

    std::string m_name;
    int m_number;
};

class loud_at_exit : public vyro::util::singleton<loud_at_exit> {
public:
    ~loud_at_exit() override { std::fprintf(stderr, "destroyed during static destruction\n"); }
};

class singleton_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Destroying comes before zeroing: a leftover instance would otherwise raise s_destroyed
        // after the reset, and the test would start at 1.
        service::destroy_singleton();
        service::s_constructed = 0;
        service::s_destroyed = 0;
    }
    void TearDown() override { service::destroy_singleton(); }
};

TEST_F(singleton_test, lives_from_create_to_destroy_and_can_be_created_again)
{
    EXPECT_FALSE(service::is_created());
    service::destroy_singleton();  // nothing to destroy: not an error
    EXPECT_FALSE(service::is_created());
    EXPECT_EQ(0, service::s_destroyed);

    service::create_singleton(std::string("first"), 1);
    ASSERT_TRUE(service::is_created());
    EXPECT_EQ("first", service::instance()->name());
    EXPECT_EQ(1, service::instance()->number());

    service::destroy_singleton();
    EXPECT_FALSE(service::is_created());
    EXPECT_EQ(1, service::s_destroyed);

    service::create_singleton(std::string("second"), 2);
    EXPECT_EQ("second", service::instance()->name());
    EXPECT_EQ(2, service::s_constructed);
}

TEST_F(singleton_test, misuse_stops_the_program_with_the_checked_expression)
{
    // In this style the child process runs the test binary afresh up to the death statement
    // instead of carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is a regular expression matched against the child's stderr, hence the escaped dot
    // and parentheses.
    EXPECT_DEATH(service::instance(), "nullptr != s_instance\\.get\\(\\)");

    service::create_singleton(std::string("x"), 0);
    service::destroy_singleton();
    EXPECT_DEATH(service::instance(), "nullptr != s_instance\\.get\\(\\)");

    // The deaths above happened in child processes, so this process goes on with no instance and
    // may create one.
    service::create_singleton(std::string("x"), 0);
    EXPECT_DEATH(service::create_singleton(std::string("y"), 1), "nullptr == s_instance\\.get\\(\\)");
}

TEST(singleton_exit, an_instance_left_at_exit_is_destroyed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs static destructors, and the destructor's message on stderr is the proof. Both
    // the exit code and the text have to match.
    EXPECT_EXIT(
        {
            loud_at_exit::create_singleton();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "destroyed during static destruction");
}

}  // namespace
