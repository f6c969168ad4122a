#include "src/config/values.hpp"

#include "src/config/mask.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using quelvaron::config::env_values;
using quelvaron::config::Values;

class EnvValues : public ::testing::Test {
protected:
    void set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
        names_.push_back(name);
    }
    void TearDown() override {
        for (const auto& n : names_) ::unsetenv(n.c_str());
    }
    std::vector<std::string> names_;
};

TEST_F(EnvValues, ReadsListedVariablesNow) {
    set("QVN_TEST_VALUES_A", "alpha");
    set("QVN_TEST_VALUES_EMPTY", "");
    ::unsetenv("QVN_TEST_VALUES_UNSET");
    std::vector<std::string> names = {"QVN_TEST_VALUES_A", "QVN_TEST_VALUES_EMPTY", "QVN_TEST_VALUES_UNSET",
                                      "QVN_TEST_VALUES_A"};
    EXPECT_EQ(env_values(names), (Values{{"QVN_TEST_VALUES_A", "alpha"},
                                         {"QVN_TEST_VALUES_EMPTY", ""},
                                         {"QVN_TEST_VALUES_UNSET", ""}}));
    // Nothing is cached: a changed value shows on the next call.
    set("QVN_TEST_VALUES_A", "beta");
    EXPECT_EQ(env_values(names).at("QVN_TEST_VALUES_A"), "beta");
    EXPECT_TRUE(env_values({}).empty());
}

TEST_F(EnvValues, NamesThatCannotNameAVariableAndInvalidUtf8GiveEmptyText) {
    set("QVN_TEST_VALUES_BAD", "ab\xff");
    set("QVN_TEST_VALUES_SURROGATE", "\xed\xa0\x80");
    set("QVN_TEST_VALUES_OVERLONG", "\xc0\xaf");
    set("QVN_TEST_VALUES_UTF8", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
    set("QVN_TEST_VALUES_X", "x");
    std::vector<std::string> names = {"",
                                      "QVN_TEST_VALUES_BAD",
                                      "QVN_TEST_VALUES_SURROGATE",
                                      "QVN_TEST_VALUES_OVERLONG",
                                      "QVN_TEST_VALUES_UTF8",
                                      "QVN_TEST_VALUES_X=x",
                                      std::string("QVN_TEST_VALUES_X\0y", 19)};
    auto v = env_values(names);
    EXPECT_EQ(v.size(), names.size());
    for (const auto& n : names) {
        if (n == "QVN_TEST_VALUES_UTF8")
            EXPECT_EQ(v.at(n), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
        else
            EXPECT_EQ(v.at(n), "") << n;
    }
}

TEST_F(EnvValues, SecretsAreNeverPublished) {
    set("QVN_AUTH_SECRET", "top-secret");
    set("QVN_AUTH_DEFAULT_PASSWORD", "hunter2");
    set("QVN_DB_URI", "postgres://app:dbpass@127.0.0.1:5432/quelvaron?schema=s");
    set("QVN_S3_URI", "http://AKIA:s3pass@127.0.0.1:9000?bucket=b");
    set("QVN_HTTP_PORT", "7220");
    std::vector<std::string> names = {"QVN_AUTH_SECRET", "QVN_AUTH_DEFAULT_PASSWORD", "QVN_DB_URI", "QVN_S3_URI",
                                      "QVN_HTTP_PORT"};
    const std::string mask(quelvaron::config::MASK);
    EXPECT_EQ(env_values(names),
              (Values{{"QVN_AUTH_SECRET", mask},
                      {"QVN_AUTH_DEFAULT_PASSWORD", mask},
                      {"QVN_DB_URI", "postgres://app:" + mask + "@127.0.0.1:5432/quelvaron?schema=s"},
                      {"QVN_S3_URI", "http://AKIA:" + mask + "@127.0.0.1:9000?bucket=b"},
                      {"QVN_HTTP_PORT", "7220"}}));
    // URIs without a password stay as they are.
    set("QVN_DB_URI", "postgres://127.0.0.1:5432/quelvaron");
    EXPECT_EQ(env_values(names).at("QVN_DB_URI"), "postgres://127.0.0.1:5432/quelvaron");
}

}  // namespace
