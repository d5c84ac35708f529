#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

// Test classes register themselves here; the shared main runs each in turn.
namespace calvora::test {

using TestFactory = std::function<std::unique_ptr<QObject>()>;

struct RegisteredTest {
    const char *name;
    TestFactory factory;
};

inline std::vector<RegisteredTest> &registeredTests()
{
    static std::vector<RegisteredTest> tests;
    return tests;
}

struct TestRegistrar {
    TestRegistrar(const char *name, TestFactory factory)
    {
        registeredTests().push_back({name, std::move(factory)});
    }
};

} // namespace calvora::test

// Place after the class definition in a test .cpp file (with #include "tst_file.moc" at the end).
#define CALVORA_TEST(Class)                                                                       \
    static const ::calvora::test::TestRegistrar calvoraRegistrar_##Class(                         \
        #Class, [] { return std::unique_ptr<QObject>(new Class); })
